/*
 * Each enum's texts live in one constexpr table of value and name pairs. Name looks a value up in
 * its table, and ParsePolicy looks a text up in the policy table, so both directions read the same
 * pairs and cannot disagree.
 */
#include "agent/vocab.h"

#include <array>
#include <utility>

namespace parvelin::agent {
namespace {

constexpr std::array<std::pair<RowKind, std::string_view>, 2> kKinds{{
    {RowKind::kUp, "up"},
    {RowKind::kDown, "down"},
}};

constexpr std::array<std::pair<RowStatus, std::string_view>, 8> kStatuses{{
    {RowStatus::kUploading, "uploading"},
    {RowStatus::kZipping, "zipping"},
    {RowStatus::kFailed, "failed"},
    {RowStatus::kDownloading, "downloading"},
    {RowStatus::kSealed, "sealed"},
    {RowStatus::kUnsealing, "unsealing"},
    {RowStatus::kReceived, "received"},
    {RowStatus::kRelay, ""},
}};

constexpr std::array<std::pair<Policy, std::string_view>, 3> kPolicies{{
    {Policy::kNone, ""},
    {Policy::kAuto, "auto"},
    {Policy::kAsk, "ask"},
}};

// nameIn scans the table linearly, which is cheap for these few rows, and yields an empty view for
// a value the table lacks.
template <class E, size_t N>
constexpr std::string_view nameIn(const std::array<std::pair<E, std::string_view>, N>& table,
                                  E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

}  // namespace

std::string_view Name(RowKind k) { return nameIn(kKinds, k); }
std::string_view Name(RowStatus s) { return nameIn(kStatuses, s); }
std::string_view Name(Policy p) { return nameIn(kPolicies, p); }

std::optional<Policy> ParsePolicy(std::string_view text) {
  for (const auto& [v, name] : kPolicies) {
    if (name == text) return v;
  }
  return std::nullopt;
}

}  // namespace parvelin::agent

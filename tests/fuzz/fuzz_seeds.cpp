// fuzz_seeds writes the fuzzers' seed corpora: TESTKIT_DIR's age files (the bytes after each
// vector's text header; compressed and armored vectors are left out) into OUT/age-seeds, and
// sample file names into OUT/names-seeds. It also makes the empty OUT/age-found and
// OUT/names-found, where the fuzzers keep what they find.
//   fuzz_seeds TESTKIT_DIR OUT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TESTKIT_DIR OUT\n");
    return 2;
  }
  const fs::path testkit = argv[1], out = argv[2];
  std::error_code ec;
  for (const char* sub : {"age-seeds", "age-found", "names-seeds", "names-found"}) {
    fs::create_directories(out / sub, ec);
  }
  int age_seeds = 0;
  for (const auto& entry : fs::directory_iterator(testkit, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t split = all.find("\n\n");
    if (split == std::string::npos || all.find("expect: ") != 0) continue;
    std::string head = all.substr(0, split);
    if (head.find("\ncompressed:") != std::string::npos ||
        head.find("\narmored:") != std::string::npos) {
      continue;
    }
    if (!WriteFile(out / "age-seeds" / entry.path().filename(), all.substr(split + 2))) return 1;
    ++age_seeds;
  }
  if (age_seeds == 0) {
    std::fprintf(stderr, "fuzz_seeds: no vectors in %s\n", testkit.c_str());
    return 1;
  }
  const std::vector<std::string> names = {
      "report.pdf",
      "../../etc/passwd",
      "C:\\Users\\me\\x.txt",
      "//server/share/f",
      "\\\\?\\C:\\a\\b",
      "CON",
      "nul.txt",
      "com1 .",
      "a\xe2\x80\xae"
      "b",
      "\xff\xfe",
      "name. . .",
      std::string(300, 'a') + ".txt",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (!WriteFile(out / "names-seeds" / ("name" + std::to_string(i)), names[i])) return 1;
  }
  std::printf("fuzz_seeds: %d age files, %zu names\n", age_seeds, names.size());
  return 0;
}

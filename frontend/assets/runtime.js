// The page runtime: the page's only way to the desktop shell. A classic script, loaded before
// the page's modules. It defines window.pvRuntime = { call, on } over one transport object:
//   transport.call(qualifiedName, argsArray) -> Promise of the result (rejects on a failure)
//   transport.subscribe((eventName, data) => ...) delivers every pushed event
// The contract is written down in frontend/RUNTIME.md.
//
// Two transports:
// - injected: window.pvTransport, set before the page loads (the page tests do this);
// - native: the desktop window. Calls go through the WebKit script message handler "pv", whose
//   postMessage answers a promise of the JSON text {"result": value} or {"error": "text"}; the
//   shell pushes events and asks about file drags through window.__pvNative (below). A press on
//   a window-drag region posts "move" to the handler "pvWindow".
// Both honour the page's shell hooks (assets/hooks.css): --pv-contextmenu and --pv-drag.
// Without either, window.pvRuntime stays undefined.
(function () {
  'use strict';
  if (window.pvRuntime) return;

  // listeners: event name -> array of callbacks, each called with { name, data }.
  var listeners = Object.create(null);

  function deliver(name, data) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (cb) {
      try {
        cb({ name: name, data: data });
      } catch (err) {
        setTimeout(function () { throw err; });  // reported, never breaks the other listeners
      }
    });
  }

  function nativeTransport() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.pv;
    if (!handler || typeof handler.postMessage !== 'function') return null;

    // The element under a desktop file drag that carries "data-file-drop-target".
    var ACTIVE = 'file-drop-target-active';
    var active = null;

    function targetAt(x, y) {
      var el = document.elementFromPoint(x, y);
      return el && el.closest ? el.closest('[data-file-drop-target]') : null;
    }

    // Whether a desktop file drag is over the view. The page hears when one enters and when it
    // ends (left the view or dropped) through the window event "pv:filedrag", whose detail.phase
    // is "enter" or "end".
    var inside = false;

    function phase(name) {
      var was = inside;
      inside = name === 'enter';
      if (was !== inside) {
        window.dispatchEvent(new CustomEvent('pv:filedrag', { detail: { phase: name } }));
      }
    }

    function mark(target) {
      if (active === target) return;
      if (active) active.classList.remove(ACTIVE);
      active = target;
      if (active) active.classList.add(ACTIVE);
    }

    // What the shell calls (webkit_web_view_call_async_javascript_function). Coordinates are
    // CSS pixels of the view.
    Object.defineProperty(window, '__pvNative', {
      value: Object.freeze({
        // emit(name, data): an event pushed by the backend.
        emit: function (name, data) { deliver(name, data); },
        // dragOver(x, y): desktop files hover at (x, y); marks the drop target there and answers
        // whether there is one.
        dragOver: function (x, y) {
          phase('enter');
          var target = targetAt(x, y);
          mark(target);
          return target !== null;
        },
        // dragLeave(): the drag left the view or ended; removes the mark.
        dragLeave: function () {
          mark(null);
          phase('end');
        },
        // dropTarget(x, y): files were dropped at (x, y); the drop-target record (JSON text) of
        // the target there, or null.
        // The target is read before the drag ends on the page (which may draw a snapshot held
        // back during the drag).
        dropTarget: function (x, y) {
          mark(null);
          var target = targetAt(x, y);
          var record = null;
          if (target) {
            var attributes = {};
            for (var i = 0; i < target.attributes.length; i++) {
              attributes[target.attributes[i].name] = target.attributes[i].value;
            }
            record = JSON.stringify({
              x: x, y: y, id: target.id, classList: Array.prototype.slice.call(target.classList),
              attributes: attributes,
            });
          }
          phase('end');
          return record;
        },
      }),
    });

    // Window moves: a primary press on a region styled --pv-drag: drag (not on a control)
    // asks the shell to move the window with the pointer.
    var mover = handlers.pvWindow;
    if (mover && typeof mover.postMessage === 'function') {
      window.addEventListener('mousedown', function (ev) {
        if (ev.button !== 0 || ev.ctrlKey || ev.shiftKey || ev.altKey || ev.metaKey) return;
        var el = ev.target instanceof Element ? ev.target : null;
        if (!el || el.closest('button, input, textarea, select, a')) return;
        if (hook(el, '--pv-drag') !== 'drag') return;
        ev.preventDefault();
        mover.postMessage('move');
      });
    }

    return {
      call: function (qualifiedName, args) {
        return handler.postMessage(JSON.stringify({ name: qualifiedName, args: args }))
          .then(function (reply) {
            var answer = JSON.parse(reply);
            if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
              throw new Error(String(answer.error));
            }
            return answer ? answer.result : undefined;
          });
      },
      subscribe: function () {},  // events arrive through __pvNative.emit
    };
  }

  // hook reads one of the page's shell hooks (an inherited CSS custom property) at el.
  function hook(el, name) {
    return getComputedStyle(el).getPropertyValue(name).trim();
  }

  // The web view's own context menu: hidden where the page says --pv-contextmenu: hide, shown
  // where it says show; events the page handled itself are left alone.
  window.addEventListener('contextmenu', function (ev) {
    if (ev.defaultPrevented) return;
    var el = ev.target instanceof Element ? ev.target : null;
    if (!el || hook(el, '--pv-contextmenu') !== 'show') ev.preventDefault();
  });

  var transport = window.pvTransport;
  if (transport && typeof transport.call === 'function' &&
      typeof transport.subscribe === 'function') {
    transport.subscribe(deliver);
  } else {
    transport = nativeTransport();
    if (!transport) return;
  }

  function toError(value) {
    if (value instanceof Error) return value;
    var text = typeof value === 'string' ? value : '';
    if (!text && value != null) {
      try { text = JSON.stringify(value); } catch (e) { text = String(value); }
    }
    return new Error(text);
  }

  window.pvRuntime = Object.freeze({
    // call(qualifiedName, ...args): a promise of the method's result; a failure rejects with an
    // Error whose message is the backend's error text.
    call: function (qualifiedName) {
      var args = Array.prototype.slice.call(arguments, 1);
      try {
        return Promise.resolve(transport.call(qualifiedName, args)).catch(function (e) {
          throw toError(e);
        });
      } catch (e) {
        return Promise.reject(toError(e));
      }
    },
    // on(eventName, callback): subscribes; answers the function that unsubscribes.
    on: function (eventName, callback) {
      var list = listeners[eventName] || (listeners[eventName] = []);
      list.push(callback);
      return function () {
        var i = list.indexOf(callback);
        if (i >= 0) list.splice(i, 1);
      };
    },
  });
})();

#include "platform/page_scripts.h"

#include <utility>

#include "util/json.h"

namespace orvane::platform {

const char kPageApiScript[] = R"JS((function () {
  "use strict";
  if (window.__ORVANE__) return;
  var INVOKE = "orvane-bridge:invoke";
  var REPLY = "orvane-bridge:reply";
  var calls = new Map();
  var handlers = new Map();
  var channels = new Map();
  var nextCall = 1;
  var nextHandler = 1;
  var nextChannel = 1;

  window.addEventListener(REPLY, function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    var call = calls.get(reply.id);
    if (!call) return;
    calls.delete(reply.id);
    if (reply.ok) call.resolve(reply.value === undefined ? null : reply.value);
    else call.reject(String(reply.error));
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var body;
      try {
        body = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent(INVOKE, { detail: body }));
    });
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be created with new");
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };

  function listen(event, handler) {
    var id = nextHandler++;
    handlers.set(id, { event: String(event), handler: handler });
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(
      function () {
        return function unlisten() {
          if (!handlers.delete(id)) return;
          invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(function () {});
        };
      },
      function (error) {
        handlers.delete(id);
        throw error;
      });
  }

  function report(error) {
    setTimeout(function () { throw error; }, 0);
  }

  // Answers with a promise when a handler returned one: it settles once all
  // such handlers' promises have, and the native side waits for that before
  // it counts the event as handled (a terminal's output as parsed).
  function deliverEvent(event, payload) {
    var waits = [];
    handlers.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        var result = entry.handler({ event: event, id: id, payload: payload });
        if (result && typeof result.then === "function") {
          waits.push(Promise.resolve(result).then(null, report));
        }
      } catch (error) { report(error); }
    });
    if (waits.length === 0) return undefined;
    return Promise.all(waits).then(function () { return null; });
  }

  function deliverChannel(id, message) {
    var channel = channels.get(id);
    if (!channel) return;
    try { channel.onmessage(message); } catch (error) { report(error); }
  }

  Object.defineProperty(window, "__ORVANE__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      Channel: Channel,
      __event: deliverEvent,
      __channel: deliverChannel
    }),
    configurable: false,
    enumerable: false,
    writable: false
  });
})();
)JS";

const char kOpenerClickScript[] = R"JS((function () {
  "use strict";
  if (!window.__ORVANE__) return;
  // Links that a page opens in a new window, or that are clicked with Ctrl
  // or Shift, go to the desktop's default handler when they are web, mail or
  // phone addresses; every other click is the webview's own business.
  var OPENER_SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A") { link = node; break; }
    }
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (OPENER_SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__ORVANE__.invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
)JS";

const char kBridgeWorldScript[] = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var native = handlers && handlers.orvane;
  if (!native) return;
  // This document's own mark. The native side answers a call by running a
  // script in this world of whatever page the window shows by then; an
  // answer meant for an earlier document (before a reload or a navigation,
  // or a closed window whose label a new one took) carries that document's
  // mark and is dropped here.
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var mark = Array.prototype.map.call(words, function (w) { return w.toString(16); }).join("-");
  // The calls on their way: the bridge's own key -> the page's call id. A
  // key is answered once; a second answer for it finds nothing.
  var calls = new Map();
  var nextKey = 1;
  function answer(id, outcome) {
    // `outcome` is JSON text {"ok": ..., ...}: the id goes in front of its
    // members, so a large value is handed on without being parsed here.
    var text = '{"id":' + JSON.stringify(id === undefined ? null : id) + "," + outcome.slice(1);
    window.dispatchEvent(new CustomEvent("orvane-bridge:reply", { detail: text }));
  }
  Object.defineProperty(window, "__orvaneBridgeAnswer", {
    value: function (to, key, outcome) {
      if (to !== mark || !calls.has(key)) return;
      var id = calls.get(key);
      calls.delete(key);
      answer(id, String(outcome));
    }
  });
  window.addEventListener("orvane-bridge:invoke", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var id;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    var key = nextKey++;
    // The address is read here, in the bridge's own world, where the page
    // cannot change it: the native side checks permissions against the
    // document that really sent the call.
    var message = JSON.stringify({ page: String(window.location.href), mark: mark, key: key, call: text });
    calls.set(key, id);
    try {
      native.postMessage(message);
    } catch (error) {
      calls.delete(key);
      answer(id, JSON.stringify({ ok: false, error: String(error && error.message ? error.message : error) }));
    }
  });
})();
)JS";

std::string bridge_answer_script(std::string_view mark, uint64_t key, std::string_view outcome) {
  const auto literal = [](std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return "window.__orvaneBridgeAnswer&&window.__orvaneBridgeAnswer(" + literal(mark) + "," + std::to_string(key) +
         "," + literal(outcome) + ");";
}

std::optional<std::string> PageScriptQueue::submit(std::string script) {
  if (!loading_) return script;
  held_.push_back(std::move(script));
  return std::nullopt;
}

void PageScriptQueue::navigation_started() { loading_ = true; }

std::vector<std::string> PageScriptQueue::navigation_committed() {
  loading_ = false;
  return std::exchange(held_, {});
}

void PageScriptQueue::navigation_failed() {
  loading_ = false;
  held_.clear();
}

}  // namespace orvane::platform

#pragma once

// Reaching a window's browser view from a display test, and running script in its page.

#include <webkit2/webkit2.h>

#include <string>

#include "tavmir_test_support/main_loop.hpp"

namespace tavmir_test_support {

// The first browser view among `widget` and its children.
inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Runs `body` as an async function in the page and gives its value as text, or "ERROR: "
// and the script's error.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  // On the heap: a call that outlives the wait must not write into a finished frame.
  struct Result {
    bool done = false;
    bool abandoned = false;
    std::string value;
  };
  auto* result = new Result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), res, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          r->value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          r->value = std::string("ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        if (r->abandoned) {
          delete r;
          return;
        }
        r->done = true;
      },
      result);
  if (!pump_until([&] { return result->done; })) {
    result->abandoned = true;
    return "ERROR: the script did not answer in time";
  }
  std::string value = std::move(result->value);
  delete result;
  return value;
}

}  // namespace tavmir_test_support

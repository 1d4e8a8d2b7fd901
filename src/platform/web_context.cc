/*
 * Creates the WebKit context and answers its asset scheme from memory. create_web_context
 * registers serve_asset, which WebKit then calls for requests to that scheme; it looks up the
 * path, wraps the asset or a 404 text in a GBytes and passes that to finish, which sends it. Local
 * references are dropped right after handing over, as the receiving objects hold their own.
 */
#include "platform/web_context.h"

#include "manifest/embedded_assets.h"

namespace orvane::platform {
namespace {

constexpr char kNotFoundBody[] = "not found";

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const char* content_type, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves orvane://localhost/<path> from the embedded front end; a path that
// resolves to no asset answers 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_embedded_asset(path != nullptr ? path : "/");
  if (!asset) {
    // sizeof counts the terminating NUL, so 10 - 1 = 9 bytes are sent.
    GBytes* body = g_bytes_new_static(kNotFoundBody, sizeof(kNotFoundBody) - 1);
    finish(request, 404, "Not Found", "text/plain", body);
    g_bytes_unref(body);
    return;
  }
  // WebKit may read the stream after this function returns, so the bytes live on the heap and the
  // vector is deleted with the last reference to `body`.
  auto* bytes = new std::vector<uint8_t>(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
  finish(request, 200, "OK", asset->content_type.c_str(), body);
  g_bytes_unref(body);
}

}  // namespace

WebKitWebContext* create_web_context(const std::filesystem::path& data_dir, bool automation) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const std::string data = data_dir.string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);

  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps the scheme from counting as mixed content; CORS-enabled permits cross-origin
  // requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

}  // namespace orvane::platform

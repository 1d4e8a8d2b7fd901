#include "platform/webview_downloads.h"

#include <filesystem>
#include <optional>
#include <string>

#include "launch/downloads_webview.h"
#include "launch/remote_window_texts.h"
#include "platform/gtk_host.h"

namespace orvane::platform {
namespace {

// What one download carries between its signals; freed with the download.
struct DownloadState {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool failed = false;
};

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "orvane-download"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadState* state = state_of(download);
  if (state == nullptr) return FALSE;
  auto path = launch::webview_download_requested(state->url, suggested != nullptr ? suggested : "", "");
  if (!path) return FALSE;  // WebKit keeps its own choice
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (uri == nullptr) return FALSE;
  // The file was created empty and exclusively for this download.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  state->path = std::move(*path);
  return TRUE;
}

// WebKit reports a download whose connection ended before the announced
// Content-Length as finished, not failed; its file would then stand under
// the final name as if it were whole. An encoded body (gzip...) is counted
// decoded, so only a plain one can be measured against the header.
bool arrived_whole(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return true;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return true;  // not announced
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0) return true;
  return webkit_download_get_received_data_length(download) >= announced;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadState* state = state_of(download)) state->failed = true;
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadState* state = state_of(download);
  if (state == nullptr) return;
  std::optional<std::filesystem::path> final_path = state->path;
  if (const char* dest = webkit_download_get_destination(download); dest != nullptr && !final_path) {
    if (gchar* file = g_filename_from_uri(dest, nullptr, nullptr)) {
      final_path = std::filesystem::path(file);
      g_free(file);
    }
  }
  launch::webview_download_finished(state->url, final_path, !state->failed && arrived_whole(download));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto& host = *static_cast<GtkHost*>(self);
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebWindow* window = view != nullptr ? host.find_by_view(view) : nullptr;
  // Only remote windows: the main window's own page never saves files this way.
  if (window == nullptr || window->label == launch::window_texts::kMainLabel) return;
  auto* state = new DownloadState{download_url(download), std::nullopt, false};
  g_object_set_data_full(G_OBJECT(download), "orvane-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void attach_webview_downloads(WebKitWebContext* context, GtkHost& host) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &host);
}

}  // namespace orvane::platform

#pragma once
// The texts of the service proxy that the front end and the tests quote
// exactly. Texts with "{}" are fmt formats; the comment says what fills them.

namespace orvane::launch::proxy_texts {

// The URL parser's reason.
inline constexpr char kInvalidServiceUrl[] = "服务地址无效: {}";
inline constexpr char kOnlyHttpServices[] = "已有服务只支持 http/https 地址";
inline constexpr char kMissingServiceHost[] = "服务地址缺少主机名";
// The HTTP client's text.
inline constexpr char kProbeClientFailed[] = "服务探测失败: {}";
inline constexpr char kServiceUnreachable[] = "无法访问已有服务: {}";
// The status code as a bare number.
inline constexpr char kServiceHttpStatus[] =
    "已有服务返回 HTTP {}，请确认填写的是 Orvane Dev 页面地址，不是更新包下载地址";
// The lower-cased Content-Type value.
inline constexpr char kServiceNotAPage[] = "已有服务返回的内容不是网页: {}";
inline constexpr char kHttpsNotSupported[] = "当前已有服务代理暂不支持 https";
// The thread registry's text.
inline constexpr char kProxyThreadFailed[] = "无法启动已有服务代理: {}";

// The Accept header of the probe.
inline constexpr char kProbeAccept[] = "text/html,application/xhtml+xml,application/json;q=0.8,*/*;q=0.5";

// What a request that names another host than the proxy gets (DNS
// rebinding: a foreign page whose name now points at 127.0.0.1). The proxy's
// port fills both "{}".
inline constexpr char kRefusedHostResponse[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: {}\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{}";
inline constexpr char kRefusedHostBody[] =
    "Orvane Dev service proxy: this request names another host. Open it as http://127.0.0.1:{}/ or "
    "http://localhost:{}/.\n";

}  // namespace orvane::launch::proxy_texts

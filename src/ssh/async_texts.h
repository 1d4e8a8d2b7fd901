#pragma once
// The texts of the asynchronous SSH stack that callers and tests quote
// exactly. The texts it shares with the blocking stack live in ssh/texts.h.

namespace orvane::ssh::async_texts {

// Recorded authentication attempts, joined after texts::kAuthFailedPrefix
// with texts::kAttemptSeparator.
// "读取私钥 " + path + " 失败：" + cause
inline constexpr char kReadKeyPrefix[] = "读取私钥 ";
inline constexpr char kReadKeyInfix[] = " 失败：";
// label + "解析失败 " + path + "：" + decoder text; the label says which
// passphrase candidate was used.
inline constexpr char kLabelNoPassphrase[] = "私钥";
inline constexpr char kLabelPassword[] = "私钥口令";
inline constexpr char kDecodeFailedInfix[] = "解析失败 ";
inline constexpr char kFullWidthColon[] = "：";
// "私钥登录失败：" + path (texts::kKeyLoginFailed)
// "私钥登录异常 " + path + "：" + cause
inline constexpr char kKeyLoginErrorPrefix[] = "私钥登录异常 ";
inline constexpr char kPasswordRejected[] = "密码登录失败";
inline constexpr char kPasswordErrorPrefix[] = "密码登录异常：";

// The key decoder's own texts.
inline constexpr char kKeyEncrypted[] = "the private key is encrypted and no passphrase was given";
inline constexpr char kKeyWrongPassphrase[] = "the passphrase does not decrypt the private key";
inline constexpr char kKeyUnsupported[] = "unsupported or invalid private key format";

// The client's own errors (shown as they are, English like the library's).
inline constexpr char kCancelled[] = "SSH connection cancelled";
// Followed by the silence in seconds and " s".
inline constexpr char kKeepaliveTimeoutPrefix[] = "SSH keepalive timeout: no data from the server for ";
inline constexpr char kConnectionClosed[] = "SSH connection closed";
// An SFTP failure of the channel underneath: "I/O: " + cause.
inline constexpr char kSftpIoPrefix[] = "I/O: ";

}  // namespace orvane::ssh::async_texts

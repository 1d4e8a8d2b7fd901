#pragma once
// The error type of most command bodies. It leaves the native side only as its
// display text (display_desktop_error); the variant is for the code's own use.
#include <string>
#include <system_error>

namespace orvane {

enum class DesktopErrorKind { Message, Io, BlockingSsh, Framework, AsyncSsh, Other };

class DesktopError {
 public:
  // A text of the program's own.
  static DesktopError message(std::string text) { return {DesktopErrorKind::Message, std::move(text)}; }
  // An operating-system error: "<system message> (os error <code>)".
  static DesktopError io(int os_error);
  static DesktopError io(const std::error_code& ec);
  // An I/O failure without an operating-system code (shows its own text).
  static DesktopError io_message(std::string text) { return {DesktopErrorKind::Io, std::move(text)}; }
  // libssh2 session error: "[Session(<code>)] <message>".
  static DesktopError blocking_ssh(int code, const std::string& msg);
  // libssh2 SFTP error: "[SFTP(<status>)] <message>".
  static DesktopError blocking_sftp(unsigned long status, const std::string& msg);
  static DesktopError framework(std::string text) { return {DesktopErrorKind::Framework, std::move(text)}; }
  static DesktopError async_ssh(std::string text) { return {DesktopErrorKind::AsyncSsh, std::move(text)}; }
  // An SFTP client error of the asynchronous stack, by its display text.
  static DesktopError other(std::string text) { return {DesktopErrorKind::Other, std::move(text)}; }

  DesktopErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The same error with `more` after its text.
  DesktopError followed_by(const std::string& more) const { return {kind_, text_ + more}; }

 private:
  DesktopError(DesktopErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  DesktopErrorKind kind_;
  std::string text_;
};

// The only form in which a DesktopError reaches the front end.
inline const std::string& display_desktop_error(const DesktopError& e) { return e.text(); }

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int os_error);

}  // namespace orvane

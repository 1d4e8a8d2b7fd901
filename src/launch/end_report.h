#pragma once
// Finds the install wrapper's end report, "<nonce> <exit status>\n", in one
// output stream of the script, and separates it from the script's own output.
// The nonce is fresh for every run, so the script cannot print it by chance.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::launch {

class EndReport {
 public:
  explicit EndReport(std::string nonce) : nonce_(std::move(nonce)) {}

  // The part of `chunk` that is the script's output. Bytes that may be the
  // beginning of the report are held back until the next chunk tells; once
  // the report has been seen, everything after it is dropped.
  std::string feed(std::string_view chunk);
  // At the end of the stream: the held-back bytes, when no report came.
  std::string flush();

  // True once the nonce has arrived (the script has ended).
  bool started() const { return nonce_seen_; }
  // The reported exit status, once the whole report has arrived.
  std::optional<int> status() const { return status_; }

 private:
  void parse_status();

  std::string nonce_;
  std::string held_;
  bool nonce_seen_ = false;
  std::string after_nonce_;
  std::optional<int> status_;
};

}  // namespace orvane::launch

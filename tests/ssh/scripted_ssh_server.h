#pragma once
// A small SSH server of the tests' own, on libssh's server API, for what the
// test sshd cannot be made to do on demand: stay silent once a client has
// logged in, or send a terminal an ignored packet of a chosen size. It takes
// any public key whose signature holds, grants pseudo-terminal, shell and
// size requests, and otherwise gives libssh's default answers. Each
// connection is served on a thread of its own (ScriptedServer); the
// destructor shuts every connection down, which ends libssh's waits, and
// joins them all.
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "launch/scripted_server.h"

namespace orvane::testing {

struct ScriptedSshScript {
  // false: a request to open a channel is never answered.
  bool answer_channel_open = true;
  // Once the shell is granted: an ignored packet (SSH_MSG_IGNORE) carrying
  // this many bytes, if any, then `output` on the channel.
  size_t ignore_bytes = 0;
  std::string output;
};

class ScriptedSshServer {
 public:
  explicit ScriptedSshServer(ScriptedSshScript script) : script_(std::move(script)) {
    ssh_init();
    bind_ = ssh_bind_new();
    ssh_key key = nullptr;
    if (bind_ == nullptr || ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
      throw std::runtime_error("cannot set up the scripted SSH server");
    }
    server_.emplace([this](int fd) { serve(fd); });
  }
  ~ScriptedSshServer() {
    server_.reset();
    ssh_bind_free(bind_);
  }
  ScriptedSshServer(const ScriptedSshServer&) = delete;
  ScriptedSshServer& operator=(const ScriptedSshServer&) = delete;

  uint16_t port() const { return server_->port(); }

  // Waits until a logged-in client has asked for a channel; false when none
  // did within `timeout`.
  bool wait_for_channel_request(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return channel_requests_ > 0; });
  }

 private:
  void serve(int fd) {
    // libssh closes the socket it is given; the listener closes its own.
    const int own = ::dup(fd);
    ssh_session s = ssh_new();
    if (own < 0 || s == nullptr || ssh_bind_accept_fd(bind_, s, own) != SSH_OK ||
        ssh_handle_key_exchange(s) != SSH_OK) {
      if (s != nullptr) ssh_free(s);
      return;
    }
    ssh_channel channel = nullptr;
    while (ssh_message msg = ssh_message_get(s)) {
      answer(s, msg, channel);
      ssh_message_free(msg);
    }
    if (channel != nullptr) ssh_channel_free(channel);
    ssh_disconnect(s);
    ssh_free(s);
  }

  void answer(ssh_session s, ssh_message msg, ssh_channel& channel) {
    const int type = ssh_message_type(msg);
    const int subtype = ssh_message_subtype(msg);
    if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
      const auto state = ssh_message_auth_publickey_state(msg);
      if (state == SSH_PUBLICKEY_STATE_NONE) {
        ssh_message_auth_reply_pk_ok_simple(msg);
        return;
      }
      if (state == SSH_PUBLICKEY_STATE_VALID) {
        ssh_message_auth_reply_success(msg, 0);
        return;
      }
    }
    if (type == SSH_REQUEST_AUTH) {
      ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(msg);
      return;
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
      {
        std::lock_guard lock(mu_);
        ++channel_requests_;
      }
      cv_.notify_all();
      if (!script_.answer_channel_open) return;
      if (channel == nullptr) {
        channel = ssh_message_channel_request_open_reply_accept(msg);
        return;
      }
    }
    if (type == SSH_REQUEST_CHANNEL &&
        (subtype == SSH_CHANNEL_REQUEST_PTY || subtype == SSH_CHANNEL_REQUEST_SHELL ||
         subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE)) {
      ssh_message_channel_request_reply_success(msg);
      if (subtype == SSH_CHANNEL_REQUEST_SHELL) start_shell(s, channel);
      return;
    }
    ssh_message_reply_default(msg);
  }

  void start_shell(ssh_session s, ssh_channel channel) {
    if (script_.ignore_bytes > 0) ssh_send_ignore(s, std::string(script_.ignore_bytes, 'i').c_str());
    if (!script_.output.empty() && channel != nullptr) {
      ssh_channel_write(channel, script_.output.data(), static_cast<uint32_t>(script_.output.size()));
    }
  }

  const ScriptedSshScript script_;
  ssh_bind bind_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int channel_requests_ = 0;  // guarded by mu_
  std::optional<ScriptedServer> server_;
};

}  // namespace orvane::testing

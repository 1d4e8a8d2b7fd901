// The SFTP client against a broken or hostile server: a sshd of the test's
// own whose "sftp" subsystem is a fake server (tests/fixtures/
// fake_sftp_server.py) with one fault each: replies to ids never sent, a
// length field of almost 4 GiB, half a packet and then EOF, a NAME reply
// counting more names than it holds, names that would leave the folder, DATA
// longer than asked for or none at all before the end (downloads, text and
// head reads), every reply twice, links reported as folders, silence after
// the handshake or from the start, an older protocol version. Every case must end within a bound with a clear
// error or a sound result, never list, write or delete outside the folder it
// was given, never allocate what the server claims.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "command_caller.h"
#include "remote_fs/cache.h"
#include "remote_fs/desktop_fs_records.h"
#include "remote_fs/desktop_fs_text.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/desktop_fs_transfer.h"
#include "remote_fs/read_ops.h"
#include "remote_fs/texts.h"
#include "remote_fs/transfer_texts.h"
#include "remote_fs/transfer_jobs.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::names_in;
using orvane::testing::Recorder;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

// What the fake server holds in /fake/dir/ok.txt.
constexpr size_t kContentBytes = 100 * 1024 + 7;
std::string fake_content() {
  std::string out(kContentBytes, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

// What it holds there in the modes "text" and "empty_text".
std::string fake_text() {
  std::string out;
  for (int i = 0; out.size() < kContentBytes; ++i) out += fmt::format("line {:05} of a plain text file\n", i);
  out.resize(kContentBytes);
  return out;
}

fs::path fake_server_script() {
  return fs::path(ORVANE_TESTS_DIR) / "fixtures" / "fake_sftp_server.py";
}

// The operations a fault is shown through: the remote_fs backend's, the
// transfer jobs', and the desktop_fs commands' own listing and download.
// kHeadCommand is remote_fs_read_head through the dispatcher, with what its
// cache then holds; kReadText is desktop_fs_read_text.
enum class Op {
  kStat,
  kList,
  kHead,
  kDownload,
  kDelete,
  kDesktopList,
  kDesktopDownload,
  kUpload,
  kDesktopWrite,
  kHeadCommand,
  kReadText
};

struct FaultCase {
  const char* mode;
  Op op;
  // The outcome as text: "error: <display>", or the operation's own summary.
  std::string expected;
};

// Far below the 20 s default, so that a fault the client fails to notice
// shows as a time-out instead of a long wait; above the seconds a loaded
// two-core machine takes to start the fake server's answers.
constexpr auto kResponseTimeout = 8s;
// Each case's bound: its own sshd, the login, the home probe and the requests.
constexpr auto kCaseBound = 20s;

class HostileSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  }

  // Runs `c` against a fresh fake server in `mode` and returns its outcome.
  std::string run(const FaultCase& c) {
    SshdVariant sshd(*env_, {"Subsystem sftp /usr/bin/python3 " + fake_server_script().string() + " " + c.mode +
                             " @PEER@/removed"});
    RemoteConfig cfg = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    cfg.port = sshd.port();
    SftpSessionOptions options;
    options.response_timeout = kResponseTimeout;
    const fs::path local = home_.path() / ("local-" + std::to_string(++runs_));
    fs::create_directories(local);
    CancelToken token;
    auto outcome = std::async(std::launch::async, [&] { return perform(c.op, cfg, token, options, local, sshd); });
    if (outcome.wait_for(kCaseBound) != std::future_status::ready) {
      token.cancel();
      outcome.wait();
      return "did not end within the bound";
    }
    return outcome.get();
  }

  static std::string perform(Op op, const RemoteConfig& cfg, const CancelToken& token,
                             const SftpSessionOptions& options, const fs::path& local, const SshdVariant& sshd) {
    const std::string file = "/fake/dir/ok.txt";
    const std::string content = fake_content();
    switch (op) {
      case Op::kStat: {
        auto r = sftp_stat(cfg, file, token, options);
        if (!r) return "error: " + r.error().display();
        return r->name + " " + std::to_string(r->size);
      }
      case Op::kList: {
        auto r = sftp_list_dir(cfg, "/fake/dir", token, options);
        if (!r) return "error: " + r.error().display();
        std::string out;
        for (const auto& e : *r) out += (out.empty() ? "" : ",") + e.name;
        return out;
      }
      case Op::kHead: {
        auto r = sftp_read_head(cfg, file, 1000, token, options);
        if (!r) return "error: " + r.error().display();
        const bool intact = r->bytes_b64 == base64_encode(std::string_view(content).substr(0, 1000));
        return std::string("head ") + (intact ? "intact" : "differs") + (r->truncated ? ", truncated" : "");
      }
      case Op::kDownload: {
        Recorder rec;
        TransferJobFrame frame{cfg, 1, token, rec.sink(), options};
        auto r = run_download_job(frame, {file}, local.string());
        std::string out = r ? "" : "error: " + r.error().display() + "; ";
        for (const auto& name : names_in(local)) {
          const bool intact = orvane::testing::read_file(local / name) == content;
          out += name + (intact ? " intact" : " differs");
        }
        return out;
      }
      case Op::kDelete: {
        Recorder rec;
        TransferJobFrame frame{cfg, 1, token, rec.sink(), options};
        auto r = run_delete_job(frame, {"/fake/dir"});
        return (r ? "removed:" : "error: " + r.error().display() + "; removed:") + server_log(sshd);
      }
      case Op::kUpload: {
        Recorder rec;
        TransferJobFrame frame{cfg, 1, token, rec.sink(), options};
        std::ofstream(local / "ok.txt") << "new content";
        auto r = run_upload_job(frame, {(local / "ok.txt").string()}, "/fake/dir");
        return without_random((r ? "written; log:" : "error: " + r.error().display() + "; log:") + server_log(sshd));
      }
      case Op::kDesktopWrite: {
        auto r = desktop_fs_write_text(DesktopFsWriteRequest{RequestConfig{cfg}, file, "new content"},
                                       token.stop_token());
        return without_random((r ? "written; log:" : "error: " + display_desktop_error(r.error()) + "; log:") +
                              server_log(sshd));
      }
      case Op::kDesktopList: {
        auto r = desktop_fs_list(DesktopFsRequest{RequestConfig{cfg}, "/fake/dir"}, token.stop_token());
        if (!r) return "error: " + display_desktop_error(r.error());
        std::string out;
        for (const auto& e : r->entries) out += (out.empty() ? "" : ",") + e.path;
        return out;
      }
      case Op::kHeadCommand: {
        // More than the whole file, so that the head is the file.
        constexpr int64_t kMtime = 7;
        orvane::testing::CommandCaller caller;
        const Json args{{"cfg", remote_config_to_json(cfg)}, {"path", file},         {"maxBytes", 1u << 20},
                        {"mtime", kMtime},                   {"cancelTokenId", 31u}};
        const Reply r = caller.call("remote_fs_read_head", args);
        std::string out = r ? text_summary(base64_decode((*r)["bytes_b64"].get<std::string>()),
                                           (*r)["truncated"].get<bool>())
                            : "error: " + r.error();
        const std::string host = host_key(cfg);
        out += remote_fs_cache_get(make_cache_key(host, file, kMtime)) ? "; cached" : "; not cached";
        // The next case's sshd may get the same port, so the same key.
        remote_fs_cache_invalidate(host, file);
        (void)caller.shutdown(5s);
        return out;
      }
      case Op::kReadText: {
        auto r = desktop_fs_read_text(DesktopFsRequest{RequestConfig{cfg}, file}, token.stop_token());
        if (!r) return "error: " + display_desktop_error(r.error());
        return text_summary(std::vector<uint8_t>(r->content.begin(), r->content.end()), r->truncated);
      }
      case Op::kDesktopDownload: {
        auto r = desktop_fs_download(DesktopFsRequest{RequestConfig{cfg}, file}, token.stop_token());
        if (!r) return "error: " + display_desktop_error(r.error());
        const bool intact = orvane::testing::read_file(r->path) == content;
        return fs::path(r->path).filename().string() + (intact ? " intact" : " differs");
      }
    }
    return "unknown operation";
  }

  // A text read's outcome: how many bytes, whether they are the file's
  // text, and whether the reply calls them a part of the file.
  static std::string text_summary(const std::expected<std::vector<uint8_t>, std::string>& bytes, bool truncated) {
    if (!bytes) return "undecodable: " + bytes.error();
    const std::string text(bytes->begin(), bytes->end());
    const bool whole = text == fake_text();
    return std::to_string(text.size()) + " bytes, " + (whole ? "the whole text" : "not the whole text") +
           (truncated ? ", truncated" : ", not truncated");
  }

  // What the fake server removed and renamed, " [<line>]" each.
  static std::string server_log(const SshdVariant& sshd) {
    std::string out;
    std::ifstream in(sshd.peer_dir() / "removed");
    for (std::string line; std::getline(in, line);) out += " [" + line + "]";
    return out;
  }
  // The random part of temporary names as "<random>".
  static std::string without_random(const std::string& text) {
    static const std::regex kRandom("\\.[0-9a-f]{16}\\.");
    return std::regex_replace(text, kRandom, ".<random>.");
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  int runs_ = 0;
};

// Each fault on the operation that meets it first; "normal" shows the fake
// itself is sound for that operation.
TEST_F(HostileSftp, ProtocolFaultsEndWithAClearErrorWithinTheBound) {
  const FaultCase kCases[] = {
      {"normal", Op::kStat, "ok.txt 102407"},
      {"version2", Op::kStat, "error: 传输错误: Unsupported SFTP version 2"},
      {"unknown_id", Op::kStat, "error: 远端错误: /fake/dir/ok.txt: Unexpected packet"},
      // Refused from the length field alone: nothing of 4 GiB is allocated.
      {"huge_length", Op::kStat, "error: 远端错误: /fake/dir/ok.txt: Bad SFTP packet length 4294967280"},
      {"truncated_eof", Op::kStat, "error: 远端错误: /fake/dir/ok.txt: I/O: channel closed"},
      {"name_count", Op::kList, "error: 远端错误: /fake/dir: Malformed SFTP reply"},
      {"silent", Op::kStat,
       "error: 远端错误: /fake/dir/ok.txt: Timeout: the SFTP server stopped answering (no reply to STAT in 8 s)"},
      // Every reply twice: the second, to an id already answered, is refused
      // instead of being kept for nobody.
      {"repeat_replies", Op::kDownload, "error: 远端错误: /fake/dir/ok.txt: Unexpected packet; "},
      // The handshake waits the same response time-out.
      {"mute", Op::kStat, "error: 传输错误: Timeout: the SFTP server stopped answering (no reply to INIT in 8 s)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c), c.expected);
    const auto took = std::chrono::steady_clock::now() - started;
    // Only silence waits for the response time-out; every other fault is
    // seen the moment it arrives.
    if (std::string_view(c.mode) == "silent" || std::string_view(c.mode) == "mute") {
      EXPECT_GE(took, kResponseTimeout);
    } else {
      EXPECT_LT(took, kResponseTimeout + 5s);
    }
  }
}

// Names and data the server has no right to send: nothing outside the
// folder is listed or removed, no local file takes more than was asked for.
TEST_F(HostileSftp, HostileNamesAndOverlongDataStayInsideTheirBounds) {
  const FaultCase kCases[] = {
      {"normal", Op::kList, "ok.txt"},
      {"hostile_names", Op::kList, "ok.txt"},
      {"normal", Op::kDelete, "removed: [/fake/dir/ok.txt] [/fake/dir]"},
      {"hostile_names", Op::kDelete, "removed: [/fake/dir/ok.txt] [/fake/dir]"},
      {"normal", Op::kDownload, "ok.txt intact"},
      {"long_data", Op::kDownload, "ok.txt intact"},
      {"long_data", Op::kHead, "head intact, truncated"},
      {"hostile_names", Op::kDesktopList, "/fake/dir/ok.txt"},
      {"long_data", Op::kDesktopDownload, "ok.txt intact"},
      // A link reported with its target's attributes is removed as a link,
      // never entered.
      {"followed_links", Op::kDelete, "removed: [/fake/dir/ok.txt] [/fake/dir/link] [/fake/dir]"},
      // Empty replies from 1024 on, long before the end: a failure, with no
      // cut file under the final name.
      {"empty_data", Op::kDownload,
       std::string("error: 远端错误: /fake/dir/ok.txt: ") + texts::kEmptyReadBeforeEnd + "; "},
      {"empty_data", Op::kDesktopDownload,
       std::string("error: ") + desktop_fs_texts::kDownloadWriteFailed + "/fake/dir/ok.txt: " +
           texts::kEmptyReadBeforeEnd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(static_cast<int>(c.op)));
    EXPECT_EQ(run(c), c.expected);
  }
}

// Empty DATA replies long before the size the file had at open: the text
// and head reads fail instead of passing a cut file off as whole (which a
// save would then write back), and no cut head is cached.
TEST_F(HostileSftp, EmptyDataBeforeTheEndFailsTheTextAndHeadReads) {
  const std::string whole = std::to_string(kContentBytes) + " bytes, the whole text, not truncated";
  const FaultCase kCases[] = {
      {"text", Op::kReadText, whole},
      {"text", Op::kHeadCommand, whole + "; cached"},
      {"empty_text", Op::kReadText, std::string("error: /fake/dir/ok.txt: I/O: ") + texts::kEmptyReadBeforeEnd},
      {"empty_text", Op::kHeadCommand,
       std::string("error: 远端错误: /fake/dir/ok.txt: ") + texts::kEmptyReadBeforeEnd + "; not cached"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(static_cast<int>(c.op)));
    EXPECT_EQ(run(c), c.expected);
  }
}

// A server without a working posix-rename: once the old file is removed for
// the plain RENAME, the temporary file is the only copy of the new content
// and must stay, named in the error; a posix-rename refused for a reason of
// the server's own falls back to that RENAME instead of failing the write.
TEST_F(HostileSftp, AFailedReplaceNeverLosesBothContents) {
  const std::string kept = std::string(texts::kNewContentKeptAt) + "/fake/dir/.ok.txt.<random>.";
  const FaultCase kCases[] = {
      {"rename_fails", Op::kDesktopWrite,
       std::string("error: ") + desktop_fs_texts::kReplaceFailed + "/fake/dir/ok.txt: Failure: rename refused" + kept +
           "tmp; log: [/fake/dir/ok.txt]"},
      {"rename_fails", Op::kUpload,
       std::string("error: 传输错误: ") + transfer_texts::kReplaceFailed + "/fake/dir/ok.txt: Failure: rename refused" +
           kept + "part; log: [/fake/dir/ok.txt]"},
      {"normal", Op::kDesktopWrite,
       "written; log: [/fake/dir/ok.txt] [/fake/dir/.ok.txt.<random>.tmp -> /fake/dir/ok.txt]"},
      {"normal", Op::kUpload,
       "written; log: [/fake/dir/ok.txt] [/fake/dir/.ok.txt.<random>.part -> /fake/dir/ok.txt]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(static_cast<int>(c.op)));
    EXPECT_EQ(run(c), c.expected);
  }
}

}  // namespace
}  // namespace orvane::remote_fs

// Random runs of the install output's line handling as a whole: random
// secrets, each occurrence printed with a random spelling for every character
// (as it is, percent-encoded, a blank form-encoded, JSON's short or \u escape,
// a \u pair beyond the BMP), bare, in URLs and in JSON among filler lines on
// both streams; each stream cut into random reads, the reads of the two
// interleaved at random, and a clock that lets unfinished lines be shown after
// 5 s of quiet. No three consecutive characters of a secret's spelling may
// surface anywhere: in a shown line or in the output.
//
// The suite runs a fixed number of runs from a fixed seed (a second or two).
// Longer runs by hand, for a number of seconds, from a seed of one's own:
//   ORVANE_DEV_INSTALL_OUTPUT_FUZZ_SECONDS=600 ORVANE_DEV_INSTALL_OUTPUT_FUZZ_SEED=7
//   tests/launch/launch_tests --gtest_filter='InstallOutputRandom.*'
// Without ORVANE_DEV_INSTALL_OUTPUT_FUZZ_SEED, the suite's seed is used.
// A failure names the seed and the run, which replays it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "launch/install_output.h"
#include "lib/headless_host.h"
#include "remote_rig.h"

namespace orvane::launch {
namespace install_output_random {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stream = InstallOutputLines::Stream;

// The characters of secrets. No letter of the texts a run adds or the filler
// uses ("<redacted>", "%3Credacted%3E", "[install]", "desktop_token", the
// markers, upper-case words) and none of "<>:?", so a piece of a secret's
// spelling in the output can only come from the secret; with characters that
// each encoding escapes, and some beyond ASCII.
const std::vector<std::string> kSecretCharacters = {
    "b",  "j",  "m",  "q",  "u",  "v",  "y",  "z",  "0",  "1",        "2",
    "5",  "7",  "9",  " ",  "\n", "\t", "\"", "\\", "/",  "%",        "+",
    "'",  "$",  "\xc3\xa9", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};

using Spelling = std::vector<std::string>;  // one text per character

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool one_in(size_t n) { return below(n) == 0; }

  std::vector<std::string> secret_characters(size_t min, size_t max) {
    std::vector<std::string> out(min + below(max - min + 1));
    for (auto& c : out) c = kSecretCharacters[below(kSecretCharacters.size())];
    return out;
  }

  std::string hex(unsigned value, int digits) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out += (one_in(2) ? kLower : kUpper)[(value >> shift) & 0xf];
    }
    return out;
  }

  // A random spelling of one character, as scripts print them.
  std::string spell(const std::string& c) {
    const uint32_t cp = code_point(c);
    std::vector<std::string> ways = {c};
    std::string percent;
    for (unsigned char b : c) percent += "%" + hex(b, 2);
    ways.push_back(percent);
    if (c == " ") ways.push_back("+");
    static const std::string kShort = "\"\\/\b\f\n\r\t";
    static const std::string kShortLetter = "\"\\/bfnrt";
    if (c.size() == 1 && kShort.find(c[0]) != std::string::npos) {
      ways.push_back(std::string{'\\', kShortLetter[kShort.find(c[0])]});
    }
    if (cp < 0x10000) {
      ways.push_back("\\u" + hex(cp, 4));
    } else {
      ways.push_back("\\u" + hex(0xd800 + ((cp - 0x10000) >> 10), 4) + "\\u" + hex(0xdc00 + ((cp - 0x10000) & 0x3ff), 4));
    }
    return ways[below(ways.size())];
  }

  Spelling spell_all(const std::vector<std::string>& characters) {
    Spelling out;
    for (const auto& c : characters) out.push_back(spell(c));
    return out;
  }

  std::string word() {
    std::string w;
    for (size_t n = 1 + below(6); n > 0; --n) w += static_cast<char>('A' + below(26));
    return w;
  }

 private:
  static uint32_t code_point(const std::string& c) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(c[i])); };
    if (c.size() == 1) return b(0);
    if (c.size() == 2) return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    if (c.size() == 3) return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }

  std::mt19937_64 rng_;
};

std::string joined(const Spelling& s, size_t from = 0, size_t count = std::string::npos) {
  std::string out;
  for (size_t i = from; i < s.size() && i - from < count; ++i) out += s[i];
  return out;
}

// One random run: the secrets, what each stream printed and every spelling
// of a secret in it.
struct RandomRun {
  std::vector<std::string> secrets;
  std::string streams[2];
  std::vector<Spelling> printed;
};

RandomRun make_run(Generator& g) {
  RandomRun run;
  std::vector<std::vector<std::string>> secrets;
  for (size_t n = 1 + g.below(3); n > 0; --n) secrets.push_back(g.secret_characters(4, 14));
  // Sometimes one secret begins inside another: its beginning is the other's
  // end, printed once for both.
  const bool overlap = secrets.size() > 1 && g.one_in(3);
  size_t overlap_at = 0;
  if (overlap) {
    const size_t shared = 1 + g.below(secrets[0].size() - 1);
    overlap_at = secrets[0].size() - shared;
    std::vector<std::string> second(secrets[0].begin() + static_cast<long>(overlap_at), secrets[0].end());
    for (const auto& c : g.secret_characters(1, 8)) second.push_back(c);
    secrets[1] = second;
  }
  for (const auto& s : secrets) {
    std::string text;
    for (const auto& c : s) text += c;
    run.secrets.push_back(text);
  }

  for (int stream = 0; stream < 2; ++stream) {
    std::string& out = run.streams[stream];
    for (size_t lines = g.below(8); lines > 0; --lines) {
      static const char* const kMarkers[] = {"ERROR: ", "WARNING: ", "[install] ", "Collecting ", "", "MORE "};
      out += kMarkers[g.below(6)];
      for (size_t items = 1 + g.below(5), i = 0; i < items; ++i) {
        if (i > 0) out += ' ';
        if (!g.one_in(3)) {
          out += g.word();
          continue;
        }
        // A secret, or two overlapping ones, in one of the places scripts
        // print them.
        const size_t which = g.below(secrets.size());
        Spelling spelling;
        if (overlap && which < 2) {
          Spelling first = g.spell_all(secrets[0]);
          Spelling second = g.spell_all(secrets[1]);
          // The shared characters printed once, as the first spelled them.
          spelling = first;
          for (size_t i = secrets[0].size() - overlap_at; i < second.size(); ++i) spelling.push_back(second[i]);
          for (size_t i = 0; i < secrets[0].size() - overlap_at; ++i) second[i] = first[overlap_at + i];
          run.printed.push_back(first);
          run.printed.push_back(second);
        } else {
          spelling = g.spell_all(secrets[which]);
          run.printed.push_back(spelling);
        }
        static const char* const kBefore[] = {"", "http://h/x?desktop_token=", "http://h/x?q=", "{\"pw\": \"", "X="};
        static const char* const kAfter[] = {"", "&desktop_token=SECRET", "&n=UP", "\"}", "#F"};
        out += kBefore[g.below(5)] + joined(spelling) + kAfter[g.below(5)];
      }
      if (!g.one_in(6)) out += '\n';
    }
  }
  return run;
}

// The reads of both streams, interleaved: (stream, bytes).
std::vector<std::pair<int, std::string>> make_reads(Generator& g, const RandomRun& run) {
  std::vector<std::string> pieces[2];
  for (int stream = 0; stream < 2; ++stream) {
    const std::string& text = run.streams[stream];
    for (size_t at = 0; at < text.size();) {
      const size_t n = g.one_in(8) ? 1 + g.below(300) : 1 + g.below(12);
      pieces[stream].push_back(text.substr(at, n));
      at += n;
    }
  }
  std::vector<std::pair<int, std::string>> reads;
  size_t next[2] = {0, 0};
  while (next[0] < pieces[0].size() || next[1] < pieces[1].size()) {
    int stream = static_cast<int>(g.below(2));
    if (next[stream] == pieces[stream].size()) stream = 1 - stream;
    reads.emplace_back(stream, pieces[stream][next[stream]++]);
  }
  return reads;
}

// The three-character pieces of a spelling that must not surface. A piece of
// blanks and line feeds alone says nothing of a secret (and text around one
// may hold the same).
std::vector<std::string> pieces_of(const Spelling& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    const std::string piece = joined(s, i, 3);
    if (piece.find_first_not_of(" \n\t") != std::string::npos) out.push_back(piece);
  }
  return out;
}

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

TEST(InstallOutputRandom, NoPieceOfASecretsSpellingSurfaces) {
  const uint64_t seed = env_number("ORVANE_DEV_INSTALL_OUTPUT_FUZZ_SEED", 20240611);
  const uint64_t seconds = env_number("ORVANE_DEV_INSTALL_OUTPUT_FUZZ_SECONDS", 0);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  Generator g(seed);
  size_t runs = 0;
  for (; seconds == 0 ? runs < 4000 : Clock::now() < until; ++runs) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(runs));
    const RandomRun run = make_run(g);
    const auto reads = make_reads(g, run);

    HeadlessHost host;
    auto now = Clock::now();
    InstallOutputLines lines(host, "P: ", run.secrets, now);
    for (const auto& [stream, bytes] : reads) {
      now += std::chrono::milliseconds(g.below(3000));
      lines.feed(stream == 0 ? Stream::kOutput : Stream::kError, bytes, now);
    }
    lines.finish();

    std::vector<std::string> texts = testing::progress_lines(host);
    texts.push_back(lines.output());
    // And each stream as the local install hands it out.
    for (const auto& stream : run.streams) texts.push_back(install_output_text(stream, run.secrets));
    for (const auto& spelling : run.printed) {
      for (const auto& piece : pieces_of(spelling)) {
        for (const auto& text : texts) {
          ASSERT_EQ(text.find(piece), std::string::npos)
              << "piece " << ::testing::PrintToString(piece) << " of " << ::testing::PrintToString(joined(spelling))
              << " in " << ::testing::PrintToString(text) << "\nsecrets " << ::testing::PrintToString(run.secrets)
              << "\nstreams " << ::testing::PrintToString(run.streams[0]) << " / "
              << ::testing::PrintToString(run.streams[1]);
        }
      }
    }
  }
  std::printf("%zu random runs from seed %llu\n", runs, static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace install_output_random
}  // namespace orvane::launch

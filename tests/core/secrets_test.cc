/*
 * Runs secret_set, secret_get and secret_del against a live keyring on the D-Bus session, and
 * skips when there is none. secret_get answers on two levels: the outer result says whether the
 * lookup worked, the inner one whether an entry exists.
 */
#include "core/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace orvane {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session: run through scripts/test.sh, which starts one with an unlocked keyring";
    }
    // The keyring outlives the process, so a random prefix keeps runs from meeting each other's
    // entries.
    prefix_ = "orvane-test-" + std::to_string(std::random_device{}()) + "-";
  }
  std::string key(const std::string& name) const { return prefix_ + name; }
  std::string prefix_;
};

TEST_F(SecretsTest, StoresReplacesAndDeletes) {
  const std::string k = key("pw");
  auto missing = secret_get(k);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(secret_set(k, "first 密码"));
  EXPECT_EQ(secret_get(k).value(), "first 密码");
  ASSERT_TRUE(secret_set(k, "second"));
  EXPECT_EQ(secret_get(k).value(), "second");

  ASSERT_TRUE(secret_del(k));
  EXPECT_FALSE(secret_get(k).value());
  EXPECT_TRUE(secret_del(k)) << "deleting a missing entry succeeds";
}

TEST_F(SecretsTest, EmptyValueIsNotAbsentAndKeysAreExact) {
  const std::string k = key("empty");
  ASSERT_TRUE(secret_set(k, ""));
  auto v = secret_get(k);
  // Both levels are needed here: an empty secret must come back as a present, empty string.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "");
  EXPECT_FALSE(secret_get(k + " ").value()) << "a trailing blank names another account";
  secret_del(k);
}

TEST_F(SecretsTest, ValuesWithNulCharactersStayWhole) {
  const std::string k = key("nul");
  // The explicit length is needed because construction from a plain literal would stop at the NUL.
  const std::string value("a\0b", 3);
  ASSERT_TRUE(secret_set(k, value));
  EXPECT_EQ(secret_get(k).value(), value);
  secret_del(k);
}

}  // namespace
}  // namespace orvane

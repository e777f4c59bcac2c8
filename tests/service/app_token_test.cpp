/*
 * Tests the app token table through its C interface: tokens are created per app name, activated
 * directly or by a pulse, kept alive by pulses or by requests in service, checked for expiry, and
 * released. Each fixture test installs a fake clock that the test moves by hand, so expiry depends
 * only on fake_now. SetUp initialises the table with a timeout of 1, and TearDown frees it and
 * clears the clock. Without init, as the last table test shows, changing calls return
 * APP_TOKEN_NO_LOCK and queries report nothing.
 */
#include "service/app_token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Seconds the fake clock returns; tests add to it to move time forward, and SetUp resets it so
// each test starts from the same instant.
int64_t fake_now = 1'700'000'000;
int64_t fake_clock() { return fake_now; }

class AppToken : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1'700'000'000;
    // Installed before init, so every time the table reads during the test comes from fake_now.
    app_token_set_clock(fake_clock);
    char error[512] = "";
    // A timeout of 1 gives the 60-second idle limit the expiry tests count against.
    ASSERT_EQ(app_token_init(1, nullptr, error), 0) << error;
  }
  void TearDown() override {
    // Freeing the table here keeps tokens from one test out of the next.
    app_token_free();
    app_token_set_clock(nullptr);
  }
  // A refused create is recorded without stopping the test; 64 bytes leaves room beyond the 37 a
  // token needs.
  std::string create(const char* name) {
    char token[64];
    EXPECT_EQ(app_token_create(name, token, sizeof token), 0);
    return token;
  }
};

// A new token reads state 1 and is not active; activation moves it to state 2, and activating a
// token already in state 2 returns APP_TOKEN_INVALID_STATE.
TEST_F(AppToken, CreatedTokenIsAUuidTextAndActivates) {
  std::string token = create("app");
  // 36 characters is the hyphenated text form of a UUID.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(app_token_state(token.c_str()), 1);
  EXPECT_FALSE(app_token_have_active());
  EXPECT_EQ(app_token_activate(token.c_str()), 0);
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  EXPECT_EQ(app_token_activate(token.c_str()), APP_TOKEN_INVALID_STATE);
  EXPECT_EQ(app_token_active(), token);
  EXPECT_EQ(app_token_app_name(), "app");
}

// The bound is inclusive: 59 seconds after activation the state is still 2, and at 60 it reads 3,
// after which the token no longer counts as active and app_token_active gives an empty string.
TEST_F(AppToken, ExpiresAtExactlyTheLimit) {
  std::string token = create("app");
  ASSERT_EQ(app_token_activate(token.c_str()), 0);
  fake_now += 59;
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  fake_now += 1;
  EXPECT_EQ(app_token_state(token.c_str()), 3);
  EXPECT_FALSE(app_token_have_active());
  EXPECT_EQ(app_token_active(), "");
}

// Expiry is noticed only when a call checks the token: app_token_app_name still returns the name
// after 600 idle seconds, until pulse finds the token expired.
TEST_F(AppToken, IdleTokenStaysActiveUntilChecked) {
  std::string token = create("app");
  ASSERT_EQ(app_token_activate(token.c_str()), 0);
  fake_now += 600;
  // No check has run yet: the record still says active, so the name is still handed out.
  EXPECT_EQ(app_token_app_name(), "app");
  EXPECT_EQ(app_token_pulse(token.c_str(), false), APP_TOKEN_EXPIRED);
  EXPECT_EQ(app_token_app_name(), "");
}

// Once in state 3, a pulse with true still returns APP_TOKEN_EXPIRED and leaves the state at 3.
TEST_F(AppToken, PulseWithoutCheckNeverRevivesAnExpiredToken) {
  std::string token = create("app");
  ASSERT_EQ(app_token_activate(token.c_str()), 0);
  fake_now += 60;
  ASSERT_EQ(app_token_state(token.c_str()), 3);
  EXPECT_EQ(app_token_pulse(token.c_str(), true), APP_TOKEN_EXPIRED);
  EXPECT_EQ(app_token_state(token.c_str()), 3);
  EXPECT_FALSE(app_token_have_active());
}

// A pulse activates a token in state 1. Each later pulse restarts the idle count, so 50 s after
// the second pulse the token is still in state 2, although 100 s have passed since the first.
TEST_F(AppToken, PulseRenewsAndActivates) {
  std::string token = create("app");
  EXPECT_EQ(app_token_pulse(token.c_str(), false), 0);
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  fake_now += 50;
  EXPECT_EQ(app_token_pulse(token.c_str(), true), 0);
  fake_now += 50;
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  EXPECT_EQ(app_token_pulse("not a token", false), APP_TOKEN_INVALID_PARAMETER);
}

// A request that runs longer than the limit: its reservation is not idle while it is served, and
// the limit counts again from its end. Uses nest; an expired token is not taken into use.
TEST_F(AppToken, RequestInServiceKeepsTheTokenUntilTheLimitAfterItsEnd) {
  std::string token = create("app");
  ASSERT_EQ(app_token_activate(token.c_str()), 0);
  // Uses nest: the token only goes idle again once both begin_use calls have their end_use.
  ASSERT_EQ(app_token_begin_use(token.c_str()), 0);
  ASSERT_EQ(app_token_begin_use(token.c_str()), 0);
  fake_now += 600;
  // 600 seconds with requests open do not expire it.
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  EXPECT_EQ(app_token_active(), token);
  EXPECT_EQ(app_token_end_use(token.c_str()), 0);
  fake_now += 600;
  // One request is still open, so another 600 s leave the token active.
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  EXPECT_EQ(app_token_end_use(token.c_str()), 0);
  // The limit counts from the last end_use: 59 s later the token is still active, and at 60 s it
  // has expired.
  fake_now += 59;
  EXPECT_EQ(app_token_state(token.c_str()), 2);
  fake_now += 1;
  // A request that comes now finds the token expired, and does not keep it.
  EXPECT_EQ(app_token_begin_use(token.c_str()), APP_TOKEN_EXPIRED);
  EXPECT_EQ(app_token_state(token.c_str()), 3);
  // An expired token stays in the table until released; after that end_use finds nothing and
  // returns APP_TOKEN_INVALID_PARAMETER.
  EXPECT_EQ(app_token_release(token.c_str()), 0);
  EXPECT_EQ(app_token_end_use(token.c_str()), APP_TOKEN_INVALID_PARAMETER);
}

// A 36-byte buffer has no room for the terminator, so it is refused and left empty, while 37 bytes
// is enough. While a token is active, create is refused for any name.
TEST_F(AppToken, CreateRefusals) {
  char token[64] = "old";
  EXPECT_EQ(app_token_create(nullptr, token, sizeof token), APP_TOKEN_INVALID_PARAMETER);
  EXPECT_EQ(app_token_create("", token, sizeof token), APP_TOKEN_INVALID_PARAMETER);
  EXPECT_EQ(app_token_create("app", token, 0), APP_TOKEN_INVALID_PARAMETER);
  char small[36];
  EXPECT_EQ(app_token_create("app", small, sizeof small), APP_TOKEN_BUFFER_SMALL);
  EXPECT_EQ(small[0], '\0');
  char exact[37];
  EXPECT_EQ(app_token_create("app", exact, sizeof exact), 0);
  ASSERT_EQ(app_token_activate(exact), 0);
  EXPECT_EQ(app_token_create("app", token, sizeof token), APP_TOKEN_HAVE_ACTIVE);
  EXPECT_EQ(app_token_create("other", token, sizeof token), APP_TOKEN_HAVE_ACTIVE);
  // Once the active one expired, a new reservation may start.
  fake_now += 60;
  EXPECT_EQ(app_token_create("other", token, sizeof token), 0);
}

// Releasing the middle token leaves it unknown (state 0) without disturbing the others. With two
// tokens active, app_token_active returns the first one created, not the last one activated.
TEST_F(AppToken, ReleaseKeepsTheOrderOfTheOthers) {
  std::string first = create("first");
  std::string second = create("second");
  std::string third = create("third");
  EXPECT_EQ(app_token_release(second.c_str()), 0);
  EXPECT_EQ(app_token_release(second.c_str()), APP_TOKEN_INVALID_PARAMETER);
  EXPECT_EQ(app_token_state(second.c_str()), 0);
  ASSERT_EQ(app_token_activate(third.c_str()), 0);
  ASSERT_EQ(app_token_activate(first.c_str()), 0);
  // The first active record in table order is the first one created.
  EXPECT_EQ(app_token_active(), first);
  EXPECT_EQ(app_token_app_name(), "first");
  EXPECT_EQ(app_token_release(first.c_str()), 0);
  EXPECT_EQ(app_token_active(), third);
}

// Token texts are compared case-sensitively, so an upper-cased copy is unknown.
TEST_F(AppToken, TokenTextsMatchExactly) {
  std::string token = create("app");
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(app_token_state(upper.c_str()), 0);
  EXPECT_EQ(app_token_release(upper.c_str()), APP_TOKEN_INVALID_PARAMETER);
}

// set_timeout replaces the value, and 0 is turned into 5; a second init returns 0 without changing
// it.
TEST_F(AppToken, Timeout) {
  EXPECT_EQ(app_token_get_timeout(), 1);
  app_token_set_timeout(7);
  EXPECT_EQ(app_token_get_timeout(), 7);
  app_token_set_timeout(0);
  EXPECT_EQ(app_token_get_timeout(), 5);
  // A second init keeps what is there.
  char error[512] = "";
  EXPECT_EQ(app_token_init(9, nullptr, error), 0);
  EXPECT_EQ(app_token_get_timeout(), 5);
}

TEST(AppTokenNoTable, WithoutLockEveryCallSaysSo) {
  char token[64];
  EXPECT_EQ(app_token_create("app", token, sizeof token), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_activate("x"), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_pulse("x", false), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_begin_use("x"), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_end_use("x"), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_release("x"), APP_TOKEN_NO_LOCK);
  EXPECT_EQ(app_token_state("x"), 0);
  EXPECT_FALSE(app_token_have_active());
}

// Code 0 gives null; 1008 and -1 fall outside the named codes and give Unknown Error.
TEST(AppTokenNames, Table) {
  EXPECT_EQ(app_token_error_name(0), nullptr);
  EXPECT_STREQ(app_token_error_name(1000), "Invalid Parameter");
  EXPECT_STREQ(app_token_error_name(1004), "Buffer Small");
  EXPECT_STREQ(app_token_error_name(1007), "No Lock");
  EXPECT_STREQ(app_token_error_name(1008), "Unknown Error");
  EXPECT_STREQ(app_token_error_name(-1), "Unknown Error");
}

}  // namespace

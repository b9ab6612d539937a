// Login, logout, the PC's presence and the peers' presence as the library posts them, against
// a private prosody.
#include <thread>

#include "proc_files.h"
#include "tunnel_test_util.h"

namespace tunnel_test {
namespace {

// Counts the live threads of the whole process that carry this name, so callers compare it with a
// count taken earlier instead of expecting an absolute number.
int CountThreads() { return static_cast<int>(zelnor_test::ThreadsNamed("qvxmpp-signal")); }

using LoginTest = TunnelTest;

// The log capture starts before the login and stops after the logout, so the secrecy checks at the
// end cover the whole life of the session.
TEST_F(LoginTest, TheRightPasswordPostsStartOpeningOpenWithTheBoundJidAndNeverLogsThePassword) {
  srv_test::LogCapture log;
  LogInPc();
  const auto& seen = Seen();
  EXPECT_EQ(States(seen), (std::vector<int>{1, 2, 3}));
  const auto states = RecordsOf<__QVXMPP_SIGNAL_INFO>(seen, UM_QVXMPP_STATE_CHANGE);
  // Fatal on a mismatch, because the next lines index three records. The JID may appear only in
  // the third: the server binds a resource at the end of the login.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_STREQ(states[0]->szJid, "");
  EXPECT_STREQ(states[1]->szJid, "");
  EXPECT_STREQ(states[2]->szJid, kPcJid);
  for (const auto& p : seen) {
    ASSERT_NE(p.record, nullptr);
    EXPECT_EQ(p.wParam, reinterpret_cast<WPARAM>(p.record.get()));
    EXPECT_EQ(p.lParam, 0);
  }

  // The next line looks at the states without waiting, so state 4 has to be posted by the time
  // GoogleLogout returns.
  ASSERT_EQ(pc_.GoogleLogout(nullptr), 1);
  EXPECT_EQ(States(Seen()), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(pc_.GoogleLogout(nullptr), 0);  // nobody logged in: nothing more
  EXPECT_EQ(States(Seen()), (std::vector<int>{1, 2, 3, 4}));

  const std::string text = log.Stop();
  EXPECT_EQ(text.find(zelnor::testing::ProsodyServer::kPassword), std::string::npos) << text;
  // The message is built only when the check fails, that is when the account was found, so find()
  // is not npos there. It shows 400 characters from up to 200 before the hit: a hit at 500 starts
  // at 300, one at 50 starts at 0.
  EXPECT_EQ(text.find(kAccount), std::string::npos) << text.substr(std::max<size_t>(text.find(kAccount), 200) - 200, 400);
  // Proves that the login did write the account to the log in masked form. Without it the two
  // checks above would also pass on an empty log.
  EXPECT_NE(text.find("al*************"), std::string::npos) << text;
}

// GoogleLogin still returns 1 here, because that only means the attempt started. The refusal by
// the server arrives later as state 4.
TEST_F(LoginTest, AWrongPasswordEndsInOneClosedBeforeAnyJid) {
  ASSERT_EQ(pc_.Initialize(&window_), 1);
  ASSERT_EQ(pc_.GoogleLogin(kAccount, "not-the-password"), 1);
  ASSERT_TRUE(WaitForState(QVXMPP_STATE_CLOSED));
  std::this_thread::sleep_for(300ms);  // nothing more comes
  const auto records = RecordsOf<__QVXMPP_SIGNAL_INFO>(Seen(), UM_QVXMPP_STATE_CHANGE);
  for (const auto* s : records) EXPECT_STREQ(s->szJid, "");
  const std::vector<int> states = States(Seen());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), QVXMPP_STATE_CLOSED);
  // Together with back() this pins the end of the sequence: one CLOSED, in last place, whatever
  // intermediate states came before it.
  EXPECT_EQ(std::count(states.begin(), states.end(), QVXMPP_STATE_CLOSED), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), QVXMPP_STATE_OPEN), 0);
  // The logout that follows reports nothing again.
  pc_.GoogleLogout(nullptr);
  EXPECT_EQ(States(Seen()), states);
}

// Logs out straight after GoogleLogin returns, without waiting for any state, so the login is cut
// off while still in progress.
TEST_F(LoginTest, ALogoutWhileTheLoginRunsEndsItInOneClosed) {
  ASSERT_EQ(pc_.Initialize(&window_), 1);
  ASSERT_EQ(pc_.GoogleLogin(kAccount, zelnor::testing::ProsodyServer::kPassword), 1);
  ASSERT_EQ(pc_.GoogleLogout(nullptr), 1);
  std::this_thread::sleep_for(500ms);
  const std::vector<int> states = States(Seen());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), QVXMPP_STATE_CLOSED);
  // The sum of CLOSED and OPEN must be 1. As the last state is already known to be CLOSED, that
  // one is the CLOSED and OPEN never came: 1, 2, 4 passes, while 1, 2, 3, 4 gives 2 and fails.
  EXPECT_EQ(std::count(states.begin(), states.end(), QVXMPP_STATE_CLOSED) +
                std::count(states.begin(), states.end(), QVXMPP_STATE_OPEN),
            1)
      << ::testing::PrintToString(states);
}

// One call of GoogleLogin that must be turned down. The name becomes the suffix of the test's
// name, so it has to be unique in the table and contain no punctuation.
struct RefusedCase {
  const char* name;
  bool initialize;
  const char* email;
  const char* password;
};

class RefusedLoginTest : public TunnelTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLoginTest, StartsNothingAndPostsNothing) {
  const RefusedCase& c = GetParam();
  // Without this call the socket has no window yet, which is the condition the NotInitialized row
  // needs.
  if (c.initialize) ASSERT_EQ(pc_.Initialize(&window_), 1);
  EXPECT_EQ(pc_.GoogleLogin(c.email, c.password), 0);
  // A login that had started would report from another thread, so the test gives it time before it
  // concludes that nothing was posted.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Seen().empty());
}

// Each row breaks a single condition and keeps the other arguments valid, so a refusal can be put
// down to that condition alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedLoginTest,
    ::testing::Values(RefusedCase{"NotInitialized", false, "alice@localhost", "zelnor-test-password"},
                      RefusedCase{"NullEmail", true, nullptr, "zelnor-test-password"},
                      RefusedCase{"EmptyEmail", true, "", "zelnor-test-password"},
                      RefusedCase{"NoNode", true, "@localhost", "zelnor-test-password"},
                      RefusedCase{"NoDomain", true, "alice@", "zelnor-test-password"},
                      RefusedCase{"DomainOnly", true, "localhost", "zelnor-test-password"},
                      RefusedCase{"WithResource", true, "alice@localhost/r", "zelnor-test-password"},
                      RefusedCase{"NullPassword", true, "alice@localhost", nullptr},
                      RefusedCase{"EmptyPassword", true, "alice@localhost", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, ASecondLoginWhileOneIsOpenIsRefused) {
  LogInPc();
  // The baseline includes the records of the first login. The refused call must add none, not even
  // a START.
  const size_t before = Seen().size();
  EXPECT_EQ(pc_.GoogleLogin(kAccount, zelnor::testing::ProsodyServer::kPassword), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Seen().size(), before);
}

// The thread count is taken before the login, checked while the library runs, and checked again as
// soon as Deinitialize returns. There is no wait before the last check, so the join must happen
// inside the call.
TEST_F(LoginTest, DeinitializeStopsThePostingAndJoinsTheThreads) {
  const int before = CountThreads();
  LogInPc();
  EXPECT_EQ(CountThreads(), before + 1);
  auto tablet = SignInTablet();
  // Waits until the tablet's presence has been reported, which shows that peer reports do arrive
  // before the shutdown. Otherwise their absence afterwards would prove nothing.
  ASSERT_TRUE(WaitForCount(UM_QVXMPP_STATUS_UPDATE, 1));
  EXPECT_EQ(pc_.Deinitialize(), 1);
  const size_t after = Seen().size();
  EXPECT_EQ(CountThreads(), before);
  tablet->SendPresence("away");  // the PC is gone: no report of it
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Seen().size(), after);
  EXPECT_EQ(States(Seen()).back(), QVXMPP_STATE_OPEN);  // no 4 after the posting stopped
  EXPECT_EQ(pc_.Deinitialize(), 1);                     // again: nothing to do
}

// A computer name as given to the PC and the exact ext attribute the tablet must then read.
struct PresenceCase {
  const char* name;
  const char* computerName;
  const char* ext;
};

class PcPresenceTest : public TunnelTest, public ::testing::WithParamInterface<PresenceCase> {};

// The tablet sees the caps node of ZELNOR_XMPP_CAPS_HOST and the user information in the ext.
TEST_P(PcPresenceTest, TheTabletSeesTheUserInformationInTheExtension) {
  // Set before the PC logs in, so that the host is in place when its presence is built, and
  // removed once the tablet has seen the PC.
  setenv("ZELNOR_XMPP_CAPS_HOST", "caps.test", 1);
  // Here the tablet signs in first, by hand, so it is already online when the PC announces itself.
  auto tablet = std::make_unique<google_test::TunnelTablet>();
  google_test::TabletAccount account;
  account.port = server_->Port();
  account.caFile = server_->CaFile();
  ASSERT_TRUE(tablet->SignIn(account)) << tablet->Error();
  LogInPc(GetParam().computerName);
  ASSERT_EQ(tablet->WaitForPc(), kPcJid);
  unsetenv("ZELNOR_XMPP_CAPS_HOST");
  const auto presences = tablet->Presences();
  int fromPc = 0;
  for (const auto& p : presences) {
    // Presences from other senders, such as the tablet itself, are not under test. Each one from
    // the PC must carry the caps element, not just the first.
    if (p.from != kPcJid) continue;
    ++fromPc;
    const zxmpp::Element* c = p.stanza.Child("c", "http://jabber.org/protocol/caps");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Attr("node"), "http://caps.test/xmpp/client/caps");
    EXPECT_EQ(c->Attr("ext"), GetParam().ext);
  }
  // Keeps the loop above from passing without having checked a single presence.
  EXPECT_GE(fromPc, 1);
}

// In the ext, 1 is the product and 2,1,0,6,1,11 are the six bytes. The second name has 36
// characters: the 26 letters and 012345 make up the 32 that fit, and 6789 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, PcPresenceTest,
    ::testing::Values(PresenceCase{"ShortName", "TESTPC", "zelnor,1,2,1,0,6,1,11,TESTPC"},
                      // A name that fills the field has no terminator: 32 bytes are taken.
                      PresenceCase{"FullField", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                                   "zelnor,1,2,1,0,6,1,11,ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShowCase {
  const char* name;
  const char* show;  // "" online; nullptr: the tablet signs out
  int expected;
};

class PeerPresenceTest : public TunnelTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(PeerPresenceTest, APeersPresencePostsItsShowWithItsFullJid) {
  LogInPc();
  auto tablet = SignInTablet();
  const std::string tabletJid = tablet->BoundJid();
  // Its first presence (available) came already.
  ASSERT_TRUE(WaitForCount(UM_QVXMPP_STATUS_UPDATE, 1));
  // A baseline rather than a fixed number, so the wait below ends only on a report caused by the
  // change made here. In the Online row the show does not change, yet a new report is still
  // required.
  const size_t before = CountSeen(UM_QVXMPP_STATUS_UPDATE);
  // Tests the pointer, not the text: the empty string of the Online row is sent as a presence, and
  // only nullptr signs the tablet out.
  if (GetParam().show)
    tablet->SendPresence(GetParam().show);
  else
    tablet->SignOut();
  ASSERT_TRUE(WaitForCount(UM_QVXMPP_STATUS_UPDATE, before + 1));
  const auto updates = RecordsOf<__QVXMPP_SIGNAL_INFO>(Seen(), UM_QVXMPP_STATUS_UPDATE);
  EXPECT_STREQ(updates.front()->szJid, tabletJid.c_str());
  EXPECT_EQ(updates.front()->value, QVXMPP_SHOW_AVAILABLE);
  EXPECT_STREQ(updates.back()->szJid, tabletJid.c_str());
  EXPECT_EQ(updates.back()->value, GetParam().expected);
  // The PC's own presence is never reported.
  for (const auto* u : updates) EXPECT_STRNE(u->szJid, kPcJid);
}

// The library has no value of its own for "chat", so it is reported as available, like a presence
// without a show.
INSTANTIATE_TEST_SUITE_P(Table, PeerPresenceTest,
                         ::testing::Values(ShowCase{"Online", "", QVXMPP_SHOW_AVAILABLE},
                                           ShowCase{"Chat", "chat", QVXMPP_SHOW_AVAILABLE},
                                           ShowCase{"Away", "away", QVXMPP_SHOW_AWAY},
                                           ShowCase{"Xa", "xa", QVXMPP_SHOW_XA},
                                           ShowCase{"Dnd", "dnd", QVXMPP_SHOW_DND},
                                           ShowCase{"SignedOut", nullptr, QVXMPP_SHOW_UNAVAILABLE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names and masks need no server.
TEST(QVXmppText, TheMaskedJidKeepsTwoCharactersAndTheResource) {
  const std::pair<const char*, const char*> cases[] = {
      {"tablet@x.org/r1", "ta**********/r1"}, {"alice@localhost", "al*************"},
      {"ab/c", "ab/c"},  {"abc/", "ab*/"},    {"a", "a"},
      {"", ""},          {"ab", "ab"},        {"tablet@x.org/r/2", "ta**********/r/2"},
  };
  for (const auto& [jid, masked] : cases) EXPECT_EQ(QVXmppMaskJid(jid), masked) << jid;
}

// The socket is never initialized: the name lookups must work without a window, a thread or a
// login. Values on either side of the known range give the UNKNOWN name.
TEST(QVXmppText, StateAndShowNamesFillTheCallersBuffer) {
  QVXmppSocket socket;
  const std::pair<int, const wchar_t*> states[] = {{0, L"QVXMPP_STATE_NONE"},   {1, L"QVXMPP_STATE_START"},
                                                   {2, L"QVXMPP_STATE_OPENING"}, {3, L"QVXMPP_STATE_OPEN"},
                                                   {4, L"QVXMPP_STATE_CLOSED"},  {5, L"QVXMPP_STATE_UNKNOWN"},
                                                   {-1, L"QVXMPP_STATE_UNKNOWN"}};
  for (const auto& [state, name] : states) {
    // Cleared for each value, so a call that writes nothing leaves an empty string and fails,
    // instead of passing on the text of the round before. The size is the 1024 units the methods
    // may assume.
    wchar_t buffer[1024] = {};
    socket.GetXmppStateStr(state, buffer);
    EXPECT_STREQ(buffer, name) << state;
  }
  const std::pair<int, const wchar_t*> shows[] = {{0, L"QVXMPP_SHOW_UNAVAILABLE"}, {1, L"QVXMPP_SHOW_ERROR"},
                                                  {2, L"QVXMPP_SHOW_AVAILABLE"},   {3, L"QVXMPP_SHOW_AWAY"},
                                                  {4, L"QVXMPP_SHOW_XA"},          {5, L"QVXMPP_SHOW_DND"},
                                                  {6, L"QVXMPP_SHOW_UNKNOWN"}};
  for (const auto& [show, name] : shows) {
    wchar_t buffer[1024] = {};
    socket.GetXmppShowStr(show, buffer);
    EXPECT_STREQ(buffer, name) << show;
  }
  // There is no result to compare: the test passes if the call returns without writing through the
  // null pointer.
  socket.GetXmppStateStr(3, nullptr);  // no buffer: nothing written
}

}  // namespace
}  // namespace tunnel_test

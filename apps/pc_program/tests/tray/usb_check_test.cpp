// The USB driver check over the simulated device list and a temporary driver folder: which
// device gets which popup, how driver files are searched, one popup per failing device after
// one check, and arrivals that run the check again.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "qt_wait.h"
#include "tray_test_util.h"
#include "usb/usb.h"

namespace {

namespace usb = zelnor::platform::usb;
using tray_test::T;
using zelnor_test::LogCapture;

// Nodes as the USB service writes them.
usb::UsbDeviceNode Adb(bool driverKey, const char* pid = "4EE7") {
  usb::UsbDeviceNode n;
  // Only the second ID is in kAdbInf once that text is upper-cased: for the default pid it is
  // USB\VID_18D1&PID_4EE7&MI_01. The driver file cases therefore match on the ID without the
  // revision.
  n.hardwareIds = {std::string("USB\\VID_18D1&PID_") + pid + "&REV_0440&MI_01",
                   std::string("USB\\VID_18D1&PID_") + pid + "&MI_01"};
  // Class ff with subclass 42 and protocol 01 is the interface of Android's debug bridge.
  n.compatibleIds = {"USB\\Class_ff&SubClass_42&Prot_01", "USB\\Class_ff&SubClass_42", "USB\\Class_ff"};
  // With no driver file around, this flag alone decides: set, no popup is expected; clear, T00318
  // is.
  n.hasDriverKey = driverKey;
  return n;
}

// The product code decides whether the dialog's Apple list holds the device: 1290 and 12AC are in
// it, 12AD and 1295 are not. The driver key stays at its default, since these cases vary
// driverInstalled instead.
usb::UsbDeviceNode Apple(const char* pid = "12A8", bool driverInstalled = false) {
  usb::UsbDeviceNode n;
  // The Apple list is compared with whole IDs, so the text with the revision can't match it; the
  // shorter second ID has to be there.
  n.hardwareIds = {std::string("USB\\VID_05AC&PID_") + pid + "&REV_1401", std::string("USB\\VID_05AC&PID_") + pid};
  n.compatibleIds = {"USB\\Class_00&SubClass_00&Prot_00", "USB\\Class_00&SubClass_00", "USB\\Class_00",
                     "USB\\COMPOSITE"};
  n.driverInstalled = driverInstalled;
  return n;
}

// Belongs to neither tablet kind. Placed between two failing devices, it shows that the walk goes
// on past a device that needs no popup.
usb::UsbDeviceNode Mouse() {
  usb::UsbDeviceNode n;
  n.hardwareIds = {"USB\\VID_046D&PID_C077&REV_7200", "USB\\VID_046D&PID_C077"};
  n.compatibleIds = {"USB\\Class_03&SubClass_01&Prot_02", "USB\\Class_03&SubClass_01", "USB\\Class_03"};
  return n;
}

enum class Enc { kUtf8, kUtf8Bom, kUtf16LeBom, kUtf16BeBom };

struct InfFile {
  const char* name;
  QString text;
  Enc encoding = Enc::kUtf8;
};

class UsbCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tray_test::LoadStringTable();
    ASSERT_TRUE(drivers_.isValid());
    // The folder is new for each test, so a driver file written by one case can't satisfy the
    // search of another.
    qputenv("ZELNOR_DRIVER_DIR", drivers_.path().toUtf8());
    zelnor::testing::fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
  }
  void TearDown() override {
    // The dialog goes before the device list and the folder variable its check works with are
    // cleared.
    dlg_.reset();
    // The simulated list is set through a free function, not through the dialog, so it would
    // outlive the test if it weren't emptied here.
    usb::SetSimDeviceList({});
    qunsetenv("ZELNOR_DRIVER_DIR");
  }

  // The name is used as given, so a case can also write files the search should pass over. The
  // file is closed when the function returns, which puts the bytes on disk before a check reads
  // them.
  void WriteInf(const InfFile& f) {
    QFile file(QDir(drivers_.path()).filePath(f.name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray bytes;
    switch (f.encoding) {
      case Enc::kUtf8: bytes = f.text.toUtf8(); break;
      case Enc::kUtf8Bom: bytes = "\xEF\xBB\xBF" + f.text.toUtf8(); break;
      // In UTF-16 a zero byte sits beside each ASCII letter, so a search of the raw bytes would
      // miss the ID; these cases pass only if the text is decoded first.
      case Enc::kUtf16LeBom: bytes = QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom)(f.text); break;
      case Enc::kUtf16BeBom: bytes = QStringEncoder(QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom)(f.text); break;
    }
    file.write(bytes);
  }

  // One check with every popup answered; their messages in order.
  std::vector<QString> Check() {
    // The answerer's timer fires inside the event loop each popup runs, which lets CheckUsbDriver
    // get past its popups and return. It lives for this one call, so later popups would go
    // unanswered.
    tray_test::PopupAnswerer answer;
    dlg_->CheckUsbDriver();
    return answer.messages;
  }

  QTemporaryDir drivers_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
};

std::vector<QString> Texts(std::initializer_list<const char*> keys) {
  std::vector<QString> out;
  for (const char* k : keys) out.push_back(T(k));
  return out;
}

// The popups are string table keys in the order the devices are listed, because the comparison is
// of whole sequences.
struct Case {
  const char* name;
  std::vector<usb::UsbDeviceNode> devices;
  std::vector<InfFile> infs;
  std::vector<const char*> popups;
};

// Lets a failing parameter print as its case name instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UsbCheckCaseTest : public UsbCheckTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UsbCheckCaseTest, PopupsPerDevice) {
  const Case& c = GetParam();
  for (const InfFile& f : c.infs) WriteInf(f);
  usb::SetSimDeviceList(c.devices);
  std::vector<QString> want;
  // Keys become texts here, not in the parameter list, because SetUp loads the table only when the
  // test runs.
  for (const char* k : c.popups) want.push_back(T(k));
  EXPECT_EQ(Check(), want);
}

// Written in lower case on purpose: it matches the upper-case device IDs only because the search
// upper-cases the file's text.
const QString kAdbInf = "[Google.NTamd64]\n%Adb% = USB_Install, usb\\vid_18d1&pid_4ee7&mi_01\n";

// The file name cases fix which files are read: OEM7.INF counts in upper case, while
// android_winusb.inf and oem1.txt hold the right ID and still leave the popup. An Apple device is
// served by either of its IDs, with or without the revision. The names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Usb, UsbCheckCaseTest,
    ::testing::Values(
        Case{"AdbWithDriverKeyNoInf", {Adb(true)}, {}, {}},
        Case{"AdbWithoutKeyNoInf", {Adb(false)}, {}, {"T00318"}},
        Case{"AdbWithoutKeyInfNamesIt", {Adb(false)}, {{"oem12.inf", kAdbInf}}, {}},
        Case{"AdbInfOfAnotherDevice", {Adb(false, "4EE8")}, {{"oem12.inf", kAdbInf}}, {"T00318"}},
        Case{"AdbInfUtf16LeBom", {Adb(false)}, {{"oem3.inf", kAdbInf, Enc::kUtf16LeBom}}, {}},
        Case{"AdbInfUtf16BeBom", {Adb(false)}, {{"oem3.inf", kAdbInf, Enc::kUtf16BeBom}}, {}},
        Case{"AdbInfUtf8Bom", {Adb(false)}, {{"oem3.inf", kAdbInf, Enc::kUtf8Bom}}, {}},
        Case{"AdbInfUpperCaseName", {Adb(false)}, {{"OEM7.INF", kAdbInf}}, {}},
        Case{"AdbInfNotOem", {Adb(false)}, {{"android_winusb.inf", kAdbInf}, {"oem1.txt", kAdbInf}}, {"T00318"}},
        Case{"AdbInfLaterFile", {Adb(false)}, {{"oem1.inf", "nothing here"}, {"oem2.inf", kAdbInf}}, {}},
        Case{"AppleNoInf", {Apple()}, {}, {"T00319"}},
        Case{"AppleInfWithRevId", {Apple()}, {{"oem4.inf", "%Apple% = usb\\vid_05ac&pid_12a8&rev_1401\n"}}, {}},
        Case{"AppleInfWithShortId", {Apple()}, {{"oem4.inf", "%Apple% = USB\\VID_05ac&PID_12a8\n"}}, {}},
        Case{"AppleInfOtherProduct", {Apple()}, {{"oem4.inf", "USB\\VID_05AC&PID_12AB\n"}}, {"T00319"}},
        Case{"AppleUsbmuxClaims", {Apple("12A8", true)}, {}, {}},
        Case{"AppleFirstOfList", {Apple("1290")}, {}, {"T00319"}},
        Case{"AppleLastOfList", {Apple("12AC")}, {}, {"T00319"}},
        Case{"AppleNotInList", {Apple("12AD"), Apple("1295")}, {}, {}},
        Case{"MouseNothing", {Mouse()}, {}, {}},
        Case{"TwoTabletsTwoPopupsInOrder", {Adb(false), Mouse(), Apple()}, {}, {"T00318", "T00319"}},
        Case{"TwoTabletsOneServed", {Apple(), Adb(false)}, {{"oem9.inf", kAdbInf}}, {"T00319"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Devices lacking either ID list are skipped, whatever they would be.
TEST_F(UsbCheckTest, DevicesWithoutIdsAreSkipped) {
  // Adb(false) unchanged would bring T00318, so the empty result comes from the cleared list
  // alone.
  usb::UsbDeviceNode noCompat = Adb(false);
  noCompat.compatibleIds.clear();
  usb::UsbDeviceNode noHardware = Adb(false);
  noHardware.hardwareIds.clear();
  usb::SetSimDeviceList({noCompat, noHardware});
  EXPECT_TRUE(Check().empty());
}

// Without a driver folder nothing counts as installed.
TEST_F(UsbCheckTest, NoDriverFolderFindsNothing) {
  WriteInf({"oem1.inf", kAdbInf});
  qunsetenv("ZELNOR_DRIVER_DIR");
  EXPECT_EQ(dlg_->DrvGetInstalledDriverInf({"USB\\VID_18D1&PID_4EE7&MI_01"}), 0);
  // The same dialog now finds the same file, so the folder is looked up at each search and not
  // remembered from the dialog's creation.
  qputenv("ZELNOR_DRIVER_DIR", drivers_.path().toUtf8());
  EXPECT_EQ(dlg_->DrvGetInstalledDriverInf({"USB\\VID_18D1&PID_4EE7&MI_01"}), 1);
}

// The search is for the IDs as given (upper case) in the upper-cased text; each ID is logged.
TEST_F(UsbCheckTest, DriverSearchLogsEachIdAndMatchesExactCase) {
  WriteInf({"oem1.inf", "usb\\vid_18d1&pid_4ee7"});
  LogCapture log;
  // The unknown ID stands first, so the search has to go past it, and log it, before the second
  // one matches.
  EXPECT_EQ(dlg_->DrvGetInstalledDriverInf({"USB\\VID_0000&PID_0000", "USB\\VID_18D1&PID_4EE7"}), 1);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("H/W ID : USB\\VID_0000&PID_0000"), std::string::npos);
  EXPECT_NE(text.find("H/W ID : USB\\VID_18D1&PID_4EE7"), std::string::npos);
  EXPECT_EQ(dlg_->DrvGetInstalledDriverInf({"usb\\vid_18d1&pid_4ee7"}), 0) << "an ID in lower case is not found";
  EXPECT_EQ(dlg_->DrvGetInstalledDriverInf({}), 0);
}

TEST_F(UsbCheckTest, AppleListIgnoresLetterCase) {
  EXPECT_EQ(dlg_->m_arrAppleDevice.size(), 25);
  EXPECT_EQ(dlg_->IsAppleUsbDevice({"usb\\vid_05AC&pid_12A8"}), 1);
  EXPECT_EQ(dlg_->IsAppleUsbDevice({"USB\\VID_05AC&PID_12A8&REV_1401", "USB\\VID_05AC&PID_129A"}), 1);
  EXPECT_EQ(dlg_->IsAppleUsbDevice({"USB\\VID_05AC&PID_12A8&REV_1401"}), 0) << "whole texts only";
  // 1298 lies between the listed 1290 and 12AC, so the list is a set of single products and not a
  // range.
  EXPECT_EQ(dlg_->IsAppleUsbDevice({"USB\\VID_05AC&PID_1298"}), 0);
  EXPECT_EQ(dlg_->IsAppleUsbDevice({}), 0);
}

// A missing driver is reported at every check; an arrival runs the check again (timer 15).
TEST_F(UsbCheckTest, ArrivalRunsTheCheckAgainAndReportsAgain) {
  usb::SetSimDeviceList({Adb(false)});
  tray_test::PopupAnswerer answer;
  dlg_->CheckUsbDriver();
  ASSERT_EQ(answer.messages.size(), 1u);
  // The arrival only arms the timer; the check itself comes later from the event loop, which the
  // wait below keeps running.
  EXPECT_TRUE(dlg_->OnDeviceChange(DBT_DEVICEARRIVAL));
  EXPECT_TRUE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK));
  ASSERT_QT_WAIT_EQ(answer.messages.size(), size_t{2}, 5000);
  EXPECT_EQ(answer.messages, Texts({"T00318", "T00318"}));
  EXPECT_FALSE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK)) << "one shot";
}

// While a check's popup waits, the timer firing again does not start a second check inside
// it; the check runs again once the first is done.
TEST_F(UsbCheckTest, CheckDuringPopupsRunsAfterInsteadOfInside) {
  usb::SetSimDeviceList({Adb(false), Apple()});
  // The hook runs while the popup is still open. It acts on index 0 only, since calling the check
  // at each popup would keep re-arming it and the count would never settle at four.
  tray_test::PopupAnswerer answer(true, [this](int index) {
    if (index == 0) dlg_->CheckUsbDriver();  // what timer 15 does on an arrival now
  });
  dlg_->CheckUsbDriver();
  EXPECT_EQ(answer.messages, Texts({"T00318", "T00319"})) << "no popup of a nested check";
  EXPECT_TRUE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK)) << "the check is re-armed";
  ASSERT_QT_WAIT_EQ(answer.messages.size(), size_t{4}, 5000);
  EXPECT_EQ(answer.messages, Texts({"T00318", "T00319", "T00318", "T00319"}));
}

// An exit while a popup waits ends the check: no popups after it, nothing re-armed.
TEST_F(UsbCheckTest, ExitDuringAPopupEndsTheCheck) {
  // Three failing devices would give three popups, so a single message shows that the loop stopped
  // at the exit.
  usb::SetSimDeviceList({Adb(false), Apple(), Adb(false, "4EE8")});
  tray_test::PopupAnswerer answer(true, [this](int index) {
    if (index == 0) {
      // This call comes before the exit so that a repeat is already pending, and the exit has to
      // drop it.
      dlg_->CheckUsbDriver();  // an arrival's check, waiting its turn
      dlg_->ExitProgram(TRUE);
    }
  });
  dlg_->CheckUsbDriver();
  EXPECT_EQ(answer.messages, Texts({"T00318"}));
  EXPECT_FALSE(dlg_->TimerActive(TIMER_USB_DRIVER_CHECK));
}

}  // namespace

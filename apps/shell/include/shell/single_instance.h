// One program per session, as the tray program and the standalone server share it: both take
// the named mutex "Velmar_Srv" and title their main window "Zelnor Windows Server", so only one
// of the two runs. A second start asks the running one's window to show itself and ends; the
// running one serves such requests, and messages other programs post to its window, through
// platform/instance's listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QWidget;

inline constexpr char kInstanceName[] = "Velmar_Srv";
inline constexpr char kMainWindowTitle[] = "Zelnor Windows Server";

namespace zelnor::platform::instance {
class NamedMutex;
class InstanceListener;
}  // namespace zelnor::platform::instance

namespace zelnor::shell {

// Shows a top-level window normal (restored when minimised, also when it hid minimised) and
// brings it to the front.
void ShowAndActivate(QWidget* window);

class SingleInstance {
 public:
  enum class Claim {
    First,               // this process runs (also when the mutex cannot be made at all)
    OtherShown,          // another instance runs; its window was asked to show itself
    OtherWithoutWindow,  // another instance runs without a window to show
  };

  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the mutex `name`, held until this object goes. Another holder: its window titled
  // `title` is asked to show itself, and nothing is held.
  Claim Take(const std::string& name, const std::string& title);

  // Serves later starts while the program runs: a show request calls onShow on the GUI thread
  // (queued to the application object), a posted message calls onPost on the listener's
  // thread. 0, or the listener's negative error.
  using PostHandler = std::function<void(uint32_t message, uint64_t wParam, int64_t lParam)>;
  int Listen(const std::string& name, const std::string& title, std::function<void()> onShow, PostHandler onPost);
  // Ends the listener (bounded); again is harmless.
  void StopListening();

 private:
  std::unique_ptr<zelnor::platform::instance::NamedMutex> m_mutex;
  std::unique_ptr<zelnor::platform::instance::InstanceListener> m_listener;
};

}  // namespace zelnor::shell

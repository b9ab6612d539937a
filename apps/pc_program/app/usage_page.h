// The maker's usage page: the program reports start-up and connections by requesting it with
// a query. Only the request matters; the reply is not used.
#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// $ZELNOR_USAGE_URL (when set, else the build's default) + "?category=" + query; empty when
// the address is empty (no request is made then).
QString GetUsagePageURL(const QString& query);

// Stands in for a hidden browser control that loads the usage page: each Navigate is one GET
// on a worker thread, reply ignored. "about:Tabs" and empty addresses send nothing. The
// worker ends with the object; a request under way is bounded by the client's time-outs.
class CUsagePing {
 public:
  CUsagePing();
  ~CUsagePing();
  CUsagePing(const CUsagePing&) = delete;
  CUsagePing& operator=(const CUsagePing&) = delete;

  void Navigate(const QString& url);

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_queue;
  bool m_bStop = false;
  std::thread m_thread;
};

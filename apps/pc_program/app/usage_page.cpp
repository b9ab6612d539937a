/*
 * Builds the usage address and sends GET requests one at a time from a worker thread. Navigate
 * queues an address under the mutex and wakes Run, which takes the oldest one and requests it with
 * the lock released, so callers don't wait for the network. The destructor sets the stop flag,
 * drops what is still queued and joins the worker.
 */
#include "app/usage_page.h"

#include <chrono>
#include <cstdlib>

#include "dbgout/dbgout.h"
#include "http/http.h"

#ifndef ZELNOR_USAGE_URL_DEFAULT
#define ZELNOR_USAGE_URL_DEFAULT ""
#endif

QString GetUsagePageURL(const QString& query) {
  const char* env = std::getenv("ZELNOR_USAGE_URL");
  const QString base = QString::fromUtf8(env ? env : ZELNOR_USAGE_URL_DEFAULT);
  if (base.isEmpty()) return {};
  return base + QStringLiteral("?category=") + query;
}

CUsagePing::CUsagePing() = default;

CUsagePing::~CUsagePing() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_queue.clear();
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CUsagePing::Navigate(const QString& url) {
  if (url.isEmpty() || url == QStringLiteral("about:Tabs")) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bStop) return;
  m_queue.push_back(url.toStdString());
  // Started by the first accepted address; the held lock keeps two callers from both starting it.
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_cv.notify_all();
}

void CUsagePing::Run() {
  namespace http = zelnor::platform::http;
  http::Options options;
  // Short limits: exit waits for a request under way.
  options.connectTimeout = std::chrono::milliseconds(3000);
  options.totalTimeout = std::chrono::milliseconds(5000);
  options.maxBodyBytes = 256 * 1024;
  std::unique_ptr<http::Client> client = http::Create(options);
  for (;;) {
    std::string url;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The condition is tested before sleeping, so an address queued earlier is not missed.
      m_cv.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
      if (m_bStop) return;
      url = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (!client) continue;
    http::Response response;
    const int result = client->Get(url, &response);
    DbgOut(DBG_UI, DBG_TRACE, "CUsagePing::Run", __LINE__, 1, L"usage page %hs: %hs, status %d",
           url.c_str(), http::ResultName(result), response.status);
  }
}

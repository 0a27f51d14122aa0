// kolvi-bench fleet: what a program that watches many telescopes pays for each.
// N reconnecting clients share one runtime; client i dials the URL's port + i,
// where a load peer of its own (telescope-sim --load --rate 20) sends it a steady
// stream. One consumer thread takes from every client's queue in turn, as a
// program that watches them all would, waking every 50 ms (one packet per queue
// at 20 Hz). Over a window of kWindow after every client is up and a second has
// passed, it reads the process's threads, CPU time and resident memory.

#include <dirent.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/transport/reconnecting_client.h"
#include "kolvi/transport/runtime.h"
#include "modes.h"
#include "support/flood_frames.h"
#include "support/process_cpu.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using kolvi::transport::Runtime;
using kolvi::transport::SubscribeOptions;
using kolvi::transport::SubscriberQueue;

namespace {

constexpr auto kWindow = 10s;
constexpr auto kConsumerPeriod = 50ms;

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ws://HOST:PORT/REST with the port moved on by `offset`; empty if the URL has
// no port.
std::string WithPort(const std::string& url, uint64_t offset) {
  size_t hostStart = url.find("://");
  if (hostStart == std::string::npos) return {};
  size_t colon = url.find(':', hostStart + 3);
  size_t slash = url.find('/', hostStart + 3);
  if (colon == std::string::npos || (slash != std::string::npos && colon > slash)) return {};
  size_t end = slash == std::string::npos ? url.size() : slash;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(url.data() + colon + 1, url.data() + end, port);
  if (ec != std::errc() || p != url.data() + end || port + offset > 65535) return {};
  return url.substr(0, colon + 1) + std::to_string(port + offset) + url.substr(end);
}

}  // namespace

int Fleet(const std::string& url, const std::string& clientID, uint64_t n) {
  auto runtime = Runtime::Create(1);
  ReconnectOptions options;
  options.client.runtime = runtime;
  std::vector<std::unique_ptr<ReconnectingClient>> clients;
  std::vector<SubscriberQueue> queues;
  for (uint64_t i = 0; i < n; ++i) {
    std::string target = WithPort(url, i);
    if (target.empty()) {
      std::fprintf(stderr, "kolvi-bench: fleet: no port for client %llu in %s\n",
                   static_cast<unsigned long long>(i), url.c_str());
      return 2;
    }
    clients.push_back(std::make_unique<ReconnectingClient>(clientID, 1, target, options));
    SubscribeOptions sub;
    sub.cmds = {{kFloodCmd, kFloodCmd}};
    queues.push_back(clients.back()->Subscribe(sub));
    clients.back()->Start();
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (!clients[i]->WaitConnected(20s)) {
      std::fprintf(stderr, "kolvi-bench: fleet: client %llu did not connect\n",
                   static_cast<unsigned long long>(i));
      return 1;
    }
  }
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) {
      for (auto& q : queues) {
        while (q->TryPop()) taken.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::sleep_for(kConsumerPeriod);
    }
  });
  std::this_thread::sleep_for(1s);
  const uint64_t taken0 = taken;
  const auto cpu0 = ProcessCpuTime();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const uint64_t packets = taken - taken0;
  const auto cpu = ProcessCpuTime() - cpu0;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t threads = Threads();
  const long rss = RssKiB();
  stop = true;
  consumer.join();
  uint64_t dropped = 0, gaps = 0;
  for (auto& q : queues) {
    dropped += q->dropped();
    gaps += q->gaps();
  }
  for (auto& c : clients) c->Close();
  double perPacket =
      packets > 0 ? static_cast<double>(cpu.count()) / static_cast<double>(packets) : 0.0;
  std::printf(
      "clients=%llu threads=%zu packets=%llu cpu_us_per_packet=%.3f rss_kib=%ld dropped=%llu "
      "gaps=%llu elapsed_s=%.3f\n",
      static_cast<unsigned long long>(n), threads, static_cast<unsigned long long>(packets),
      perPacket, rss, static_cast<unsigned long long>(dropped),
      static_cast<unsigned long long>(gaps), elapsed);
  return packets > 0 ? 0 : 1;
}

}  // namespace bench

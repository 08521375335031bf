#pragma once
// A client with an open session on the fake daemon, scripted answers per
// function code, and small builders for value trees.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"

namespace appledev::test {

using Tree = std::unique_ptr<serialize_value, decltype(&serialize_free)>;
inline Tree tree_of(serialize_value* v) { return Tree(v, serialize_free); }

inline serialize_value* I(int v) { return serialize_int(v); }
inline serialize_value* S(const char* t) { return serialize_string(t); }
inline serialize_value* B(std::vector<uint8_t> b) {
  return serialize_bytes(b.data(), static_cast<uint32_t>(b.size()));
}
inline serialize_value* H(std::initializer_list<std::pair<const char*, serialize_value*>> kv) {
  serialize_value* h = serialize_hash();
  for (auto& [k, v] : kv) serialize_hash_add(h, k, v);
  return h;
}
inline serialize_value* A(std::initializer_list<serialize_value*> items) {
  serialize_value* a = serialize_array();
  for (serialize_value* v : items) serialize_array_add(a, v);
  return a;
}
inline std::vector<uint8_t> encode(const serialize_value* t) {
  if (!t) return {};
  uint32_t n = 0;
  void* p = serialize(t, &n);
  std::vector<uint8_t> out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  free(p);
  return out;
}

// Builds the answer to a request; none gives a reply without payload.
using Answer = std::function<serialize_value*(const Request&)>;

class RequestTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The daemon's thread outlives this fixture's members: the answers live
    // as long as the handler that reads them.
    daemon.set_handler([s = state_](FakeDaemon& d, const Request& r) {
      Answer a;
      {
        std::lock_guard<std::mutex> lk(s->mu);
        auto it = s->answers.find(r.code);
        if (it == s->answers.end()) return false;
        a = it->second;
      }
      if (!a) return true;  // keep silent: no reply at all
      d.reply(r.conn, r.tid, a(r));
      return true;
    });
    connect();
    ASSERT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
    ASSERT_EQ(jxq_ipod_is_ready(client), 1);
  }

  // Answers every request of `code` with a fresh copy of `tree` (taken).
  void answer(int code, serialize_value* tree) {
    auto keep = std::shared_ptr<serialize_value>(tree, serialize_free);
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->answers[code] = [keep](const Request&) { return keep ? serialize_dup(keep.get()) : nullptr; };
  }
  void answer_with(int code, Answer a) {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->answers[code] = std::move(a);
  }
  void silent(int code) {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->answers[code] = nullptr;
  }

  // The request sent with `tid`.
  Request sent(int tid) {
    for (int i = 0; i < 200; i++) {
      for (const Request& r : daemon.requests())
        if (r.tid == tid) return r;
      daemon.wait_requests(daemon.requests().size() + 1, 25);
    }
    ADD_FAILURE() << "no request with id " << tid;
    return Request{};
  }

 private:
  struct Answers {
    std::mutex mu;
    std::map<int, Answer> answers;
  };
  std::shared_ptr<Answers> state_ = std::make_shared<Answers>();
};

}  // namespace appledev::test

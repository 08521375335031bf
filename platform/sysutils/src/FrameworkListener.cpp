/*
 * Turns the bytes clients send into commands and runs them. onDataAvailable collects bytes in the
 * client's own LineState, so a command may arrive in pieces and one read may hold several. Each
 * complete line goes to dispatchCommand, which splits it into words, takes off the sequence number
 * if there is one, and calls the first registered command of that name. Replies carry the number
 * last stored in the client, so setCmdNum has to come before sendMsg.
 */
#include <sysutils/FrameworkListener.h>

#include <android/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#define TAG "FrameworkListener"

FrameworkListener::FrameworkListener(const char* socketName, bool withSeq)
    : SocketListener(socketName, true, withSeq), mWithSeq(withSeq) {}

FrameworkListener::FrameworkListener(int sock) : SocketListener(sock, true), mWithSeq(false) {}

// Stopped here, while onClientGone is still this class's.
FrameworkListener::~FrameworkListener() { stopListener(); }

// The pointer is kept but never deleted here, so the command has to outlive the listener. The list
// has no lock and the listener thread reads it, so register before startListener.
void FrameworkListener::registerCmd(FrameworkCommand* cmd) { mCommands.push_back(cmd); }

namespace {
// The sequence number a line starts with, or 0.
int leading_seq(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isdigit((unsigned char)s[i])) i++;
  // At most nine digits are converted, which always fits an int; ten or more give 0.
  return (i > 0 && i < 10) ? atoi(s.substr(0, i).c_str()) : 0;
}
}  // namespace

bool FrameworkListener::onDataAvailable(SocketClient* c) {
  char buf[4096];
  ssize_t n;
  do {
    n = recv(c->getSocket(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // the line it left is dropped as it goes
  SocketClient::LineState& st = c->lineState();
  for (ssize_t i = 0; i < n; i++) {
    char ch = buf[i];
    if (st.skipping) {
      if (ch == 0) st.skipping = false;
      continue;
    }
    if (ch == 0) {
      if (stopping()) {
        // The stop began during an earlier command of this read: the rest
        // is not run.
        size_t left = st.line.empty() ? 0 : 1;
        // Each zero byte still in the buffer counts as one command, on top of the line that just
        // ended.
        for (ssize_t j = i + 1; j < n; j++) left += buf[j] == 0;
        __android_log_print(ANDROID_LOG_WARN, TAG, "Client (pid %d): stopping; %zu commands not run",
                            (int)c->getPid(), left);
        st.line.clear();
        return true;
      }
      if (!st.line.empty()) dispatchCommand(c, st.line);
      st.line.clear();
      continue;
    }
    st.line.push_back(ch);
    // A line of exactly 1024 bytes still passes; the 1025th byte gets the error reply without
    // waiting for the terminating zero.
    if (st.line.size() > CMD_LINE_MAX) {
      // The rest of this line is skipped; the next one is served again.
      c->setCmdNum(mWithSeq ? leading_seq(st.line) : 0);
      c->sendMsg(500, "Command too long", false);
      st.line.clear();
      st.skipping = true;
    }
  }
  return true;
}

void FrameworkListener::onClientGone(SocketClient* c) {
  SocketClient::LineState& st = c->lineState();
  if (!st.line.empty()) {
    // Not a command: its end never came. The text stays out of the log.
    __android_log_print(ANDROID_LOG_WARN, TAG, "Client (pid %d) gone: unterminated command of %zu bytes dropped",
                        (int)c->getPid(), st.line.size());
  }
  st.line.clear();
  st.line.shrink_to_fit();
  st.skipping = false;
}

void FrameworkListener::dispatchCommand(SocketClient* cli, const std::string& data) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, esc = false, have = false;
  for (char ch : data) {
    if (esc) {
      if (ch != '"' && ch != '\\') {
        cli->setCmdNum(mWithSeq ? leading_seq(data) : 0);
        cli->sendMsg(500, "Invalid command syntax", false);
        return;
      }
      cur.push_back(ch);
      esc = false;
      continue;
    }
    if (ch == '\\') {
      esc = true;
      have = true;
      continue;
    }
    if (ch == '"') {
      quoted = !quoted;
      have = true;
      continue;
    }
    if (ch == ' ' && !quoted) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
      continue;
    }
    cur.push_back(ch);
    have = true;
  }
  if (have) words.push_back(cur);
  int seq = mWithSeq ? leading_seq(data) : 0;
  // The line ended inside quotes or right after a backslash.
  if (quoted || esc) {
    cli->setCmdNum(seq);
    cli->sendMsg(500, "Invalid command syntax", false);
    return;
  }
  // The sequence number counts as a word here, so it leaves 31 for the command and its arguments.
  if ((int)words.size() > CMD_ARGS_MAX) {
    cli->setCmdNum(seq);
    cli->sendMsg(500, "Command too long", false);
    return;
  }
  // A line of nothing but blanks gets no reply.
  if (words.empty()) return;
  size_t first = 0;
  if (mWithSeq) {
    const std::string& w = words[0];
    char* end = nullptr;
    errno = 0;
    long v = strtol(w.c_str(), &end, 10);
    // The whole word has to be a number from 0 to 2147483647; 12x is refused because end stops at
    // the x.
    if (w.empty() || *end || errno || v < 0 || v > 0x7fffffff) {
      cli->setCmdNum(0);
      cli->sendMsg(500, "Invalid sequence number", false);
      return;
    }
    cli->setCmdNum((int)v);
    first = 1;
  }
  // Reached only with sequence numbers on, when the line holds the number and nothing else.
  if (first >= words.size()) {
    cli->sendMsg(500, "Command not recognized", false);
    return;
  }
  std::vector<char*> argv;
  // The pointers lead into words, so a handler may change the text but must not keep it after it
  // returns.
  for (size_t i = first; i < words.size(); i++) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  for (FrameworkCommand* cmd : mCommands) {
    if (!strcmp(argv[0], cmd->getCommand())) {
      // The closing null is not counted in argc. A non-zero result is only logged; the client gets
      // just what the handler itself sent.
      if (cmd->runCommand(cli, (int)argv.size() - 1, argv.data()) != 0)
        __android_log_print(ANDROID_LOG_WARN, TAG, "Handler '%s' error (%s)", cmd->getCommand(),
                            strerror(errno));
      return;
    }
  }
  cli->sendMsg(500, "Command not recognized", false);
}

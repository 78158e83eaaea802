/*
 * Builds a message from a code, a tag and up to three parameters and gives it to the current
 * session's sink, or prints it when none is set. The msg functions format into the session's
 * shared token buffer and go through say(), which drops messages while a memory fault is pending.
 * A msghold makes itself the sink and restores the earlier one on pass() or destruction, so nested
 * holds must end in reverse order.
 */
#include "support/msg.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/bind.h"
#include "platform/mem.h"

namespace krel {

helpers& help() { return *bound().help; }

namespace {

void say(const char* detail, const char* code, const char* tag, int n, const char* p1 = nullptr,
         const char* p2 = nullptr, const char* p3 = nullptr) {
  // after a refused access what would follow is noise: the fault is the news
  if (dos::faulted()) return;
  helpers& h = help();
  if (!h.sink) {
    std::printf("\n%s %s:  %s", code, tag, detail);
    return;
  }
  h.sink(message{code, tag, detail, n, {p1, p2, p3}}, h.sinkctx);
}

}  // namespace

void setmsgsink(msgsink s, void* ctx) {
  help().sink = s;
  help().sinkctx = ctx;
}

msghold::msghold() : prev(help().sink), prevctx(help().sinkctx), on(true) { setmsgsink(keep, this); }

msghold::~msghold() {
  if (on) setmsgsink(prev, prevctx);
}

// Copies every text, since a detail built in the shared token is overwritten by the next message.
void msghold::keep(const message& m, void* self) {
  held h{m.code, m.tag, m.detail, {}, m.nparam};
  for (int k = 0; k < m.nparam && k < 3; k++) h.param[k] = m.param[k] ? m.param[k] : "";
  static_cast<msghold*>(self)->got.push_back(std::move(h));
}

bool msghold::lastis(const char* code, const char* tag) const {
  return !got.empty() && got.back().code == code && got.back().tag == tag;
}

void msghold::pass() {
  // Restored before the replay; otherwise keep() would append to got while say() walks it.
  setmsgsink(prev, prevctx);
  on = false;
  say(got);
  got.clear();
}

std::vector<msghold::held> msghold::take() { return std::exchange(got, {}); }

void msghold::say(const std::vector<held>& list) {
  for (const held& h : list) {
    const char* p[3] = {h.param[0].c_str(), h.param[1].c_str(), h.param[2].c_str()};
    krel::say(h.detail.c_str(), h.code.c_str(), h.tag.c_str(), h.nparam, h.nparam > 0 ? p[0] : nullptr,
              h.nparam > 1 ? p[1] : nullptr, h.nparam > 2 ? p[2] : nullptr);
  }
}

void msgtext(const message& m, char* t, int n) {
  std::snprintf(t, size_t(n), "%s %s:  %s", m.code, m.tag, m.detail);
}

void msg0(const char* code, const char* tag) { say("ERROR", code, tag, 0); }

namespace {
// the detail into token, cut to it when longer
template <class... P>
const char* detail(const char* form, P... p) {
  char(&t)[TOKENSIZE] = token();
  int n = std::snprintf(t, sizeof t, form, p...);
  // A longer result is cut, not refused: of a 300-character P1, 251 characters fit and the closing
  // quote is lost, though the sink still gets P1 whole.
  return n < 0 ? "" : t;
}
}  // namespace

void msg1(const char* code, const char* tag, const char* p1) {
  say(detail("P1='%s'", p1), code, tag, 1, p1);
}

void msg2(const char* code, const char* tag, const char* p1, const char* p2) {
  say(detail("P1='%s' P2='%s'", p1, p2), code, tag, 2, p1, p2);
}

void msg3(const char* code, const char* tag, const char* p1, const char* p2, const char* p3) {
  say(detail("P1='%s' P2='%s' P3='%s'", p1, p2, p3), code, tag, 3, p1, p2, p3);
}

bool sayfault(const char* tag, const char* what) {
  dos::strayinfo s;
  // The fault must be taken first, because say() is silent while one is pending.
  if (!dos::takefault(&s)) return false;
  char near[sizeof s.near + sizeof s.caller + 4];
  std::snprintf(near, sizeof near, "%s; %s", s.near, s.caller);
  msg3("MEMFAULT", tag, what, s.what, near);
  return true;
}

}  // namespace krel

// The tinyalsa stand-in over the simulated cards.
#include <hu/alsacard.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

namespace hu::alsa {
namespace {

// Simulated sound cards that answer the mixer calls. A Card enters itself in a map by number when
// built and leaves it when destroyed; mixer_open finds it there, and the control handles handed
// out afterwards point straight at the card's own Control objects. g_cards_mu guards only that
// map, while a card's controls, recorded sets and planned failures are under the card's own mutex.
// A set made through a mixer goes through Card::mixer_set, which can be told to fail and records
// each success.
std::mutex g_cards_mu;
// The map is built on first use, so a Card with static storage in another source file can register
// before this file's own statics are set up.
std::map<unsigned, Card*>& cards() {
  static std::map<unsigned, Card*> m;
  return m;
}

}  // namespace

Card::Card(unsigned number, std::string name) : number_(number), name_(std::move(name)) {
  std::lock_guard<std::mutex> lk(g_cards_mu);
  // A later card with the same number takes over the entry.
  cards()[number_] = this;
}

Card::~Card() {
  {
    std::lock_guard<std::mutex> lk(g_cards_mu);
    auto it = cards().find(number_);
    // Erase only our own entry: if card B replaced card A under number 0, destroying A must leave
    // B registered.
    if (it != cards().end() && it->second == this) cards().erase(it);
  }
  // The card owns its controls, so mixers and control handles on it must be finished with before
  // it is destroyed.
  for (Control* c : controls_) delete c;
}

void Card::add_enum(const std::string& control, std::vector<std::string> texts, unsigned initial) {
  std::lock_guard<std::mutex> lk(mu_);
  Control* c = new Control{control, std::move(texts), initial};
  // An initial index outside the list falls back to 0. With an empty list 0 is out of range too,
  // which is why value() checks for empty texts.
  if (c->current >= c->texts.size()) c->current = 0;
  controls_.push_back(c);
}

// Takes no lock: the caller holds mu_, which is not recursive. With duplicate names the first one
// added wins.
Card::Control* Card::find(const std::string& control) {
  for (Control* c : controls_)
    if (c->name == control) return c;
  return nullptr;
}

std::string Card::value(const std::string& control) const {
  std::lock_guard<std::mutex> lk(mu_);
  Control* c = const_cast<Card*>(this)->find(control);
  if (!c || c->texts.empty()) return "";
  return c->texts[c->current];
}

// Changes the value directly: unlike mixer_set, it adds nothing to sets_ or the log file and
// ignores planned failures.
bool Card::set_value(const std::string& control, const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  Control* c = find(control);
  if (!c) return false;
  for (unsigned i = 0; i < c->texts.size(); i++)
    if (c->texts[i] == text) {
      c->current = i;
      return true;
    }
  return false;
}

std::vector<MixerSet> Card::sets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sets_;
}

void Card::clear_sets() {
  std::lock_guard<std::mutex> lk(mu_);
  sets_.clear();
}

void Card::set_log_file(const std::string& host_path) {
  std::lock_guard<std::mutex> lk(mu_);
  log_file_ = host_path;
}

// err is a positive errno; mixer_set negates it for the next count calls.
void Card::fail_next_set(int err, int count) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_set_err_ = err;
  fail_sets_ = count;
}

// Stays in force for each open until called again with 0.
void Card::fail_open(int err) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_open_err_ = err;
}

int Card::open_mixers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

int Card::on_mixer_open() {
  std::lock_guard<std::mutex> lk(mu_);
  // A refused open is not counted, because mixer_open then returns no mixer that could be closed.
  if (fail_open_err_) return -fail_open_err_;
  opens_++;
  return 0;
}

void Card::on_mixer_close() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_--;
}

int Card::mixer_set(Control* c, const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  // The planned failure is used up before the text is looked at, so a set with an unknown text
  // consumes one as well.
  if (fail_sets_ > 0) {
    fail_sets_--;
    return -fail_set_err_;
  }
  for (unsigned i = 0; i < c->texts.size(); i++) {
    if (c->texts[i] != text) continue;
    c->current = i;
    sets_.push_back({c->name, text});
    // The file is opened and closed for each set, so a line is written out by the time the call
    // returns. A file that cannot be opened does not fail the set.
    if (!log_file_.empty())
      if (FILE* f = fopen(log_file_.c_str(), "a")) {
        fprintf(f, "card%u set %s = %s\n", number_, c->name.c_str(), text.c_str());
        fclose(f);
      }
    return 0;
  }
  return -EINVAL;
}

Card* card(unsigned number) {
  std::lock_guard<std::mutex> lk(g_cards_mu);
  auto it = cards().find(number);
  return it == cards().end() ? nullptr : it->second;
}

}  // namespace hu::alsa

struct mixer_ctl {
  hu::alsa::Card* card;
  hu::alsa::Card::Control* control;
};

// Owns the control handles: asking for a name again returns the same pointer, and mixer_close
// frees them all.
struct mixer {
  hu::alsa::Card* card;
  std::map<std::string, std::unique_ptr<mixer_ctl>> ctls;
};

extern "C" {

struct mixer* mixer_open(unsigned int card) {
  hu::alsa::Card* c = hu::alsa::card(card);
  if (!c) {
    errno = ENODEV;
    return nullptr;
  }
  int r = c->on_mixer_open();
  if (r < 0) {
    errno = -r;
    return nullptr;
  }
  return new mixer{c, {}};
}

void mixer_close(struct mixer* m) {
  if (!m) return;
  m->card->on_mixer_close();
  delete m;
}

const char* mixer_get_name(struct mixer* m) { return m ? m->card->name().c_str() : nullptr; }

struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* m, const char* name) {
  if (!m || !name) return nullptr;
  auto it = m->ctls.find(name);
  if (it != m->ctls.end()) return it->second.get();
  hu::alsa::Card::Control* c;
  {
    std::lock_guard<std::mutex> lk(m->card->mutex());
    c = m->card->find(name);
  }
  if (!c) return nullptr;
  auto* ctl = new mixer_ctl{m->card, c};
  m->ctls[name].reset(ctl);
  return ctl;
}

const char* mixer_ctl_get_name(struct mixer_ctl* ctl) { return ctl ? ctl->control->name.c_str() : nullptr; }

enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl* ctl) {
  return ctl ? MIXER_CTL_TYPE_ENUM : MIXER_CTL_TYPE_UNKNOWN;
}

unsigned int mixer_ctl_get_num_enums(struct mixer_ctl* ctl) {
  if (!ctl) return 0;
  std::lock_guard<std::mutex> lk(ctl->card->mutex());
  return (unsigned)ctl->control->texts.size();
}

const char* mixer_ctl_get_enum_string(struct mixer_ctl* ctl, unsigned int enum_id) {
  if (!ctl) return nullptr;
  std::lock_guard<std::mutex> lk(ctl->card->mutex());
  if (enum_id >= ctl->control->texts.size()) return nullptr;
  return ctl->control->texts[enum_id].c_str();
}

int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id) {
  // Each control here has a single value, so only id 0 exists.
  if (!ctl || id != 0) return -EINVAL;
  std::lock_guard<std::mutex> lk(ctl->card->mutex());
  return (int)ctl->control->current;
}

int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string) {
  if (!ctl || !string) return -EINVAL;
  return ctl->card->mixer_set(ctl->control, string);
}

}  // extern "C"

#include "media/channels.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <sndfile.h>

#include "kx_enc_pcm.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

using enum kxenc::speaker;
constexpr speaker unknown = none;

struct named_layout {
  const char *name;
  std::vector<speaker> speakers;
};

// The speakers of a usual layout of the format facts, by its name.
std::vector<speaker> usual_speakers(const char *name) {
  for (const kxenc::usual_layout &u : kxenc::kUsualLayouts)
    if (std::string(u.name) == name) return {u.speakers.begin(), u.speakers.begin() + u.channels};
  return {};
}

// The layouts a file's channels may be named by, as FFmpeg names them:
// the usual layouts among them, each in the order of its speakers' mask
// bits, as WAVE files hold them.
const std::vector<named_layout> &named_layouts() {
  static const std::vector<named_layout> table = {
      {"mono", usual_speakers("mono")},
      {"stereo", usual_speakers("stereo")},
      {"2.1", {FL, FR, LFE}},
      {"3.0", usual_speakers("3.0")},
      {"3.0(back)", {FL, FR, BC}},
      {"4.0", {FL, FR, FC, BC}},
      {"quad", usual_speakers("quad")},
      {"quad(side)", {FL, FR, SL, SR}},
      {"3.1", {FL, FR, FC, LFE}},
      {"5.0", usual_speakers("5.0")},
      {"5.0(side)", {FL, FR, FC, SL, SR}},
      {"4.1", {FL, FR, FC, LFE, BC}},
      {"5.1", usual_speakers("5.1")},
      {"5.1(side)", {FL, FR, FC, LFE, SL, SR}},
      {"6.0", {FL, FR, FC, BC, SL, SR}},
      {"6.0(front)", {FL, FR, FLC, FRC, SL, SR}},
      {"hexagonal", {FL, FR, FC, BL, BR, BC}},
      {"6.1", usual_speakers("6.1")},
      {"6.1(back)", {FL, FR, FC, LFE, BL, BR, BC}},
      {"6.1(front)", {FL, FR, LFE, FLC, FRC, SL, SR}},
      {"7.0", {FL, FR, FC, BL, BR, SL, SR}},
      {"7.0(front)", {FL, FR, FC, FLC, FRC, SL, SR}},
      {"7.1", usual_speakers("7.1")},
      {"7.1(wide)", {FL, FR, FC, LFE, BL, BR, FLC, FRC}},
      {"7.1(wide-side)", {FL, FR, FC, LFE, FLC, FRC, SL, SR}},
      {"octagonal", {FL, FR, FC, BL, BR, BC, SL, SR}},
  };
  return table;
}

// The short forms a layout may also be named by.
struct layout_alias {
  const char *alias, *name;
};
constexpr layout_alias kLayoutAliases[] = {{"1.0", "mono"}, {"2.0", "stereo"}};

// The labels of a list of channels: the formats' (L R C ... as HDMV and
// the loudness meters name them) and the speakers' own (FL FR FC ...).
struct channel_label {
  const char *label;
  speaker sp;
};
constexpr channel_label kChannelLabels[] = {
    {"L", FL},   {"R", FR},   {"C", FC},    {"M", FC},    {"LFE", LFE}, {"Ls", SL},   {"Rs", SR},   {"Lss", SL},
    {"Rss", SR}, {"Lrs", BL}, {"Rrs", BR},  {"Rls", BL},  {"Lb", BL},   {"Rb", BR},   {"Cs", BC},   {"FL", FL},
    {"FR", FR},  {"FC", FC},  {"BL", BL},   {"BR", BR},   {"FLC", FLC}, {"FRC", FRC}, {"BC", BC},   {"SL", SL},
    {"SR", SR},  {"TC", TC},  {"TFL", TFL}, {"TFC", TFC}, {"TFR", TFR}, {"TBL", TBL}, {"TBC", TBC}, {"TBR", TBR},
};

// libsndfile's channel positions (SF_CHANNEL_MAP_*) and the speakers they
// name, read both ways: a speaker is written as the position of its first
// row, and LEFT, RIGHT and CENTER are read as the front speakers too.
// SF_CHANNEL_MAP_MONO is no row: it is a speaker only in a file of one
// channel.
struct sndfile_position {
  int position;
  speaker sp;
};

constexpr sndfile_position kSndfilePositions[] = {
    {SF_CHANNEL_MAP_FRONT_LEFT, FL},
    {SF_CHANNEL_MAP_FRONT_RIGHT, FR},
    {SF_CHANNEL_MAP_FRONT_CENTER, FC},
    {SF_CHANNEL_MAP_LFE, LFE},
    {SF_CHANNEL_MAP_REAR_LEFT, BL},
    {SF_CHANNEL_MAP_REAR_RIGHT, BR},
    {SF_CHANNEL_MAP_REAR_CENTER, BC},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, FLC},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, FRC},
    {SF_CHANNEL_MAP_SIDE_LEFT, SL},
    {SF_CHANNEL_MAP_SIDE_RIGHT, SR},
    {SF_CHANNEL_MAP_TOP_CENTER, TC},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, TFL},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, TFC},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, TFR},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, TBL},
    {SF_CHANNEL_MAP_TOP_REAR_CENTER, TBC},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, TBR},
    {SF_CHANNEL_MAP_LEFT, FL},
    {SF_CHANNEL_MAP_RIGHT, FR},
    {SF_CHANNEL_MAP_CENTER, FC},
};

constexpr bool positions_distinct() {
  for (const sndfile_position &a : kSndfilePositions)
    for (const sndfile_position &b : kSndfilePositions)
      if (&a != &b && a.position == b.position) return false;
  return true;
}
static_assert(positions_distinct());

speaker speaker_of_position(int position) {
  for (const sndfile_position &p : kSndfilePositions)
    if (p.position == position) return p.sp;
  return unknown;
}

std::optional<int> position_of(speaker s) {
  for (const sndfile_position &p : kSndfilePositions)
    if (p.sp == s) return p.position;
  return std::nullopt;
}

// One channel of a format's order: its label and the speakers it takes.
struct order_slot {
  const char *label;
  speaker takes;
  speaker or_takes = unknown;
};

struct format_order {
  int32_t pcm_type;
  unsigned channels;
  const char *assignment; // as the frame header signals it
  std::vector<order_slot> slots;
  uint8_t code = 0;         // HDMV: the channel assignment code
  unsigned stream_channels; // of a sample period: an odd count padded with one silent channel
  bool written = false;     // the library writes it for its channel count
};

// HDMV LPCM: the order of every channel assignment, from the format facts;
// the library signals stereo, 2/2, 3/2+LFE and 3/4+LFE by channel count,
// the tool the others (mono, 3/0, 2/1, 3/1, 3/2, 3/4, each padded to an
// even count) where the input's layout is theirs. A 2/2 or 3/2 surround
// pair is the side pair or the back pair: the tool takes the back pair
// first (the assignment's alternative), the side pair else; 3/4 has both.
const std::vector<format_order> &format_orders() {
  static const std::vector<format_order> table = [] {
    std::vector<format_order> t;
    for (const kxenc::hdmv_layout &l : kxenc::kHdmvLayouts) {
      if (l.name == nullptr) continue;
      format_order o{PCM_TYPE_HDMV, l.channels, l.name, {}, l.code, l.stream_channels, l.written};
      for (size_t k = 0; k < l.channels; ++k) {
        const kxenc::layout_channel &ch = l.order[k];
        o.slots.push_back(ch.or_feeds != none ? order_slot{ch.label, ch.or_feeds, ch.feeds}
                                              : order_slot{ch.label, ch.feeds});
      }
      t.push_back(std::move(o));
    }
    return t;
  }();
  return table;
}

// The assignment the library writes for a stream's channel count.
const format_order *order_for(int32_t pcm_type, unsigned channels) {
  for (const format_order &o : format_orders())
    if (o.pcm_type == pcm_type && o.channels == channels && o.written) return &o;
  return nullptr;
}

// Whether each speaker takes a slot of its own in the order.
bool fills(const format_order &o, const std::vector<speaker> &speakers) {
  std::vector<bool> taken(o.slots.size(), false);
  for (const speaker sp : speakers) {
    bool placed = false;
    for (size_t k = 0; k < o.slots.size() && !placed; ++k)
      if (!taken[k] && (sp == o.slots[k].takes || (o.slots[k].or_takes != unknown && sp == o.slots[k].or_takes)))
        taken[k] = placed = true;
    if (!placed) return false;
  }
  return true;
}

// The assignment whose speakers are exactly these, for a stream of
// `stream_channels` (the library's where it is theirs), or null.
const format_order *order_naming(int32_t pcm_type, const std::vector<speaker> &speakers, unsigned stream_channels) {
  for (const format_order &o : format_orders())
    if (o.pcm_type == pcm_type && o.channels == speakers.size() && o.stream_channels == stream_channels &&
        fills(o, speakers))
      return &o;
  return nullptr;
}

std::string slot_labels(const format_order &o) {
  std::string s;
  for (const order_slot &slot : o.slots) {
    if (!s.empty()) s += ' ';
    s += slot.label;
  }
  return s;
}

std::string spaced(const std::vector<speaker> &speakers) {
  std::string s;
  for (speaker sp : speakers) {
    if (!s.empty()) s += ' ';
    s += speaker_name(sp);
  }
  return s;
}

// "0,1,2,4,5,3", runs of four or more as "0-7", silence as "-" (runs of
// it as "N silent").
std::string source_list(const std::vector<int> &source) {
  std::string s;
  const auto add = [&](const std::string &t) {
    if (!s.empty()) s += ',';
    s += t;
  };
  for (size_t i = 0; i < source.size();) {
    size_t j = i + 1;
    if (source[i] < 0) {
      while (j < source.size() && source[j] < 0) ++j;
      add(j - i == 1 ? std::string("-") : std::to_string(j - i) + " silent");
    } else {
      while (j < source.size() && source[j] == source[j - 1] + 1) ++j;
      if (j - i >= 4)
        add(std::to_string(source[i]) + "-" + std::to_string(source[j - 1]));
      else
        for (size_t k = i; k < j; ++k) add(std::to_string(source[k]));
    }
    i = j;
  }
  return s;
}

} // namespace

channel_layout layout_of_sndfile_map(const int *map, unsigned channels) {
  channel_layout l;
  for (unsigned c = 0; c < channels; ++c) {
    const speaker s = map[c] == SF_CHANNEL_MAP_MONO ? (channels == 1 ? FC : unknown) : speaker_of_position(map[c]);
    if (s == unknown) return {};
    // A speaker named twice is no layout either.
    for (speaker seen : l.speakers)
      if (seen == s) return {};
    l.speakers.push_back(s);
  }
  return l;
}

channel_layout usual_layout(unsigned channels) {
  channel_layout l;
  const kxenc::usual_layout *u = kxenc::usual_layout_of(channels);
  if (u == nullptr) return l;
  l.speakers.assign(u->speakers.begin(), u->speakers.begin() + u->channels);
  l.assumed = true;
  return l;
}

std::string layout_name(const std::vector<speaker> &speakers) {
  if (speakers.empty()) return "unknown";
  for (const named_layout &n : named_layouts())
    if (n.speakers == speakers) return n.name;
  std::string s;
  for (speaker sp : speakers) {
    if (!s.empty()) s += '+';
    s += speaker_name(sp);
  }
  return s;
}

bool format_orders_channels(int32_t pcm_type) {
  for (const format_order &o : format_orders())
    if (o.pcm_type == pcm_type) return true;
  return false;
}

channel_order parse_channel_order(const std::string &text) {
  if (text == "keep") return channel_order::keep;
  if (!text.empty() && text != "format") fail_argument("bad --channel-order '" + text + "': give format or keep");
  return channel_order::format;
}

std::vector<int> parse_channel_map(const std::string &text) {
  const std::string usage = "bad --channel-map '" + text + "': give input channels from 0, e.g. 0,1,4,5";
  std::vector<int> map;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int v = -1;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() || v < 0 || v > 65534)
      fail_argument(usage);
    map.push_back(v);
    if (map.size() > 65535) fail_argument(usage + " (at most 65535 channels)");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return map;
}

bool channel_plan::identity_with_silence() const {
  for (size_t k = 0; k < source.size(); ++k)
    if (source[k] >= 0 && source[k] != static_cast<int>(k)) return false;
  return true;
}

unsigned channels_used(const channel_request &rq) {
  return rq.map ? static_cast<unsigned>(rq.map->size()) : rq.input_channels;
}

namespace {

// One channel plan as it is made: the request, and what the format wants.
struct channel_planning {
  const channel_request &rq;
  channel_plan plan;
  unsigned used = 0;
  std::string format, given;
  const format_order *order = nullptr;

  int input_of(unsigned c) const { return rq.map ? (*rq.map)[c] : static_cast<int>(c); }
  void in_order() {
    for (unsigned k = 0; k < used && k < rq.stream_channels; ++k) plan.source[k] = input_of(k);
  }
  channel_plan finish(const std::string &why) {
    plan.text = source_list(plan.source) + " (" + why + ")";
    return plan;
  }
  // A known LFE in a slot of the assignment meant for a full-range speaker.
  void check_lfe() {
    if (order == nullptr || rq.layout.assumed || rq.layout.speakers.size() != rq.input_channels) return;
    for (size_t k = 0; k < plan.source.size() && k < order->slots.size(); ++k) {
      const int c = plan.source[k];
      if (c >= 0 && rq.layout.speakers[static_cast<size_t>(c)] == LFE && order->slots[k].takes != LFE)
        plan.warnings.push_back(rq.input_name + ": input channel " + std::to_string(c) +
                                " is the LFE, but it goes to stream channel " + std::to_string(k) + " (" +
                                order->slots[k].label + "), a full-range channel of " + format + " " +
                                order->assignment);
    }
  }
  // The order the format wants cannot be made: the channels stay as they
  // are, with a warning.
  channel_plan kept(const std::string &why) {
    plan.warnings.push_back(rq.input_name + ": " + why + "; its channels are kept in " +
                            (rq.map ? "--channel-map's order" : "input order (--channel-map can place them)"));
    in_order();
    check_lfe();
    return finish(given);
  }
  // Each channel used into the first free slot of its speaker.
  channel_plan place(const std::vector<speaker> &speakers) {
    const std::string named = layout_name(speakers);
    const std::string target = format + " " + order->assignment + " (" + slot_labels(*order) + ")";
    std::vector<bool> taken(order->slots.size(), false);
    for (unsigned c = 0; c < used; ++c) {
      bool placed = false;
      for (size_t k = 0; k < order->slots.size() && !placed; ++k) {
        const order_slot &slot = order->slots[k];
        if (!taken[k] && (speakers[c] == slot.takes || (slot.or_takes != unknown && speakers[c] == slot.or_takes))) {
          taken[k] = true;
          plan.source[k] = input_of(c);
          placed = true;
        }
      }
      if (!placed) {
        plan.source.assign(rq.stream_channels, -1);
        return kept("the channel layout " + named + " (" + spaced(speakers) + ") does not fit the " + target +
                    " order");
      }
    }
    if (rq.layout.assumed && !plan.identity_with_silence())
      plan.notes.push_back(rq.input_name + " carries no channel layout; it is taken as " + named + " (" +
                           spaced(speakers) + "), the usual layout for " + std::to_string(used) + " channels");
    std::string silent;
    for (size_t k = 0; k < order->slots.size(); ++k)
      if (!taken[k]) silent += std::string(silent.empty() ? "" : " ") + order->slots[k].label;
    if (order->stream_channels > order->channels) silent += std::string(silent.empty() ? "" : " ") + "padding";
    return finish(named + (rq.map ? " chosen by --channel-map" : "") + " in the " + format + " " + order->assignment +
                  " order " + slot_labels(*order) + (silent.empty() ? "" : ", " + silent + " silent"));
  }
};

} // namespace

channel_plan plan_channels(const channel_request &rq) {
  channel_planning p{rq, {}, channels_used(rq), {}, {}, nullptr};
  p.plan.source.assign(rq.stream_channels, -1);
  if (rq.generated) {
    p.in_order();
    return p.finish("tone");
  }
  if (rq.map)
    for (int c : *rq.map)
      if (c >= static_cast<int>(rq.input_channels))
        fail_argument("bad --channel-map: " + rq.input_name + " has no channel " + std::to_string(c) + " (it has " +
                      std::to_string(rq.input_channels) + ", from 0)");
  p.format = format_title(rq.pcm_type);
  p.given = rq.map ? "--channel-map" : "input order";
  p.order = order_for(rq.pcm_type, rq.stream_channels);
  if (!format_orders_channels(rq.pcm_type)) {
    p.in_order();
    return p.finish(rq.map ? p.given : p.given + "; " + p.format + " has no channel order");
  }
  if (rq.order == channel_order::keep) {
    p.in_order();
    p.check_lfe();
    return p.finish(p.given + ", --channel-order keep");
  }
  // The speakers of the channels used: the map's choice, else all of them.
  std::vector<speaker> speakers;
  if (rq.layout.speakers.size() == rq.input_channels)
    for (unsigned k = 0; k < p.used; ++k) speakers.push_back(rq.layout.speakers[static_cast<size_t>(p.input_of(k))]);
  // The assignment that names the input's layout, where it is not the
  // library's for the count (3.0 is 3/0, its stream padded, not 2/2).
  if (speakers.size() == p.used)
    if (const format_order *named = order_naming(rq.pcm_type, speakers, rq.stream_channels)) p.order = named;
  if (p.order != nullptr && !p.order->written) {
    p.plan.assignment = p.order->code;
    p.plan.assignment_name = p.order->assignment;
  }
  if (p.order == nullptr)
    return p.kept(p.format + " has no channel assignment for " + std::to_string(rq.stream_channels) + " channels");
  if (speakers.size() != p.used)
    return p.kept("the channel layout is unknown, so it cannot be put in the " + p.format + " " + p.order->assignment +
                  " (" + slot_labels(*p.order) + ") order");
  return p.place(speakers);
}

file_channels plan_file_channels(int32_t pcm_type, uint8_t assignment, unsigned channels, channel_order order) {
  file_channels fc;
  for (unsigned k = 0; k < channels; ++k) fc.source.push_back(static_cast<int>(k));
  const format_order *o = order_for(pcm_type, channels);
  for (const format_order &f : format_orders())
    if (assignment != 0 && f.pcm_type == pcm_type && f.code == assignment && f.channels == channels) o = &f;
  if (!format_orders_channels(pcm_type)) {
    fc.text = source_list(fc.source) + " (stream order; " + format_title(pcm_type) + " has no channel order)";
    return fc;
  }
  if (order == channel_order::keep || o == nullptr) {
    fc.text = source_list(fc.source) + (o == nullptr ? " (stream order)" : " (stream order, --channel-order keep)");
    return fc;
  }
  // The stream's speakers, then the output's in the order of the speakers.
  std::vector<speaker> speakers;
  for (const order_slot &slot : o->slots) speakers.push_back(slot.takes);
  std::sort(fc.source.begin(), fc.source.end(),
            [&](int a, int b) { return speakers[static_cast<size_t>(a)] < speakers[static_cast<size_t>(b)]; });
  std::vector<speaker> sorted;
  for (int k : fc.source) sorted.push_back(speakers[static_cast<size_t>(k)]);
  for (speaker sp : sorted)
    if (const std::optional<int> position = position_of(sp)) fc.sndfile_map.push_back(*position);
  if (fc.sndfile_map.size() != sorted.size()) fc.sndfile_map.clear();
  fc.text = source_list(fc.source) + " (" + format_title(pcm_type) + " " + o->assignment + " as " +
            layout_name(sorted) + ": " + spaced(sorted) + ")";
  return fc;
}

std::string layout_vocabulary() {
  std::string names;
  for (const named_layout &n : named_layouts()) names += std::string(names.empty() ? "" : ", ") + n.name;
  return "a layout (" + names +
         "; 1.0 and 2.0 for mono and stereo) or a list of channels such as L,R,C,LFE,Ls,Rs "
         "(L R C M LFE Ls Rs Lss Rss Lrs Rrs Rls Lb Rb Cs, or FL FR FC BL BR SL SR ...; - for a channel left out)";
}

layout_choice parse_layout(const std::string &text, const std::string &option) {
  layout_choice c;
  c.text = text;
  std::string name = text;
  for (const layout_alias &a : kLayoutAliases)
    if (text == a.alias) name = a.name;
  for (const named_layout &n : named_layouts())
    if (name == n.name) {
      c.named = true;
      c.speakers = n.speakers;
      for (const speaker sp : n.speakers) c.labels.emplace_back(speaker_name(sp));
      return c;
    }
  const std::string bad = "bad " + option + " '" + text + "': give " + layout_vocabulary();
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    std::optional<speaker> sp;
    if (item == "-") sp = unknown;
    for (const channel_label &l : kChannelLabels)
      if (item == l.label) sp = l.sp;
    if (!sp) fail_argument(bad);
    for (size_t k = 0; k < c.speakers.size() && *sp != unknown; ++k)
      if (c.speakers[k] == *sp)
        fail_argument("bad " + option + " '" + text + "': channels " + std::to_string(k + 1) + " and " +
                      std::to_string(c.speakers.size() + 1) + " (" + c.labels[k] + ", " + item + ") are both " +
                      speaker_name(*sp) + "; name each speaker once");
    c.speakers.push_back(*sp);
    c.labels.push_back(item);
  }
  if (c.speakers.size() > 64) fail_argument(bad + " (at most 64 channels)");
  return c;
}

bool layout_agrees(const layout_choice &c, const kxenc::hdmv_layout &l) {
  if (c.speakers.size() != l.channels) return false;
  for (const format_order &o : format_orders())
    if (o.pcm_type == PCM_TYPE_HDMV && o.code == l.code) return fills(o, c.speakers);
  return false;
}

std::string stream_layout_text(const kxenc::hdmv_layout &l) {
  std::string s = std::string("HDMV ") + l.name + " (";
  for (size_t k = 0; k < l.channels; ++k) s += std::string(k == 0 ? "" : " ") + l.order[k].label;
  return s + ")";
}

std::vector<int> sndfile_map_of_layout(const std::string &text, unsigned channels) {
  const layout_choice c = parse_layout(text, "--layout");
  if (c.speakers.size() != channels)
    fail_argument("--layout " + text + " has " + std::to_string(c.speakers.size()) + " channels, the stream " +
                  std::to_string(channels));
  std::vector<int> map;
  for (const speaker sp : c.speakers) {
    if (sp == unknown)
      fail_argument("--layout " + text + ": a sound file's channel layout names every channel's speaker (no -)");
    map.push_back(position_of(sp).value_or(SF_CHANNEL_MAP_INVALID));
  }
  return map;
}

// Whether `source` names each of the n channels once.
bool is_channel_permutation(const std::vector<int> &source, size_t n) {
  if (source.size() != n) return false;
  std::vector<bool> seen(n, false);
  for (const int c : source) {
    if (c < 0 || static_cast<size_t>(c) >= n || seen[static_cast<size_t>(c)]) return false;
    seen[static_cast<size_t>(c)] = true;
  }
  return true;
}

} // namespace kxpcm_tool

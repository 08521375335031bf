// The AV control task: data block lists the A2DP sink builds its
// capabilities with, and the media-player list (rings walked linearly)
// under registrations and removals.
#include <benchmark/benchmark.h>
#include <btservice/av_ctrl.h>
#include <btservice/converter.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/tasks.h>
#include <ovk/btavrcp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Times four pieces of the AV control code without a running service: the data block lists, the
// player ring, the element attribute parser and the folder items answer. Inputs are built before
// the timed loop where possible, and each round frees what it produced, so the cost of freeing is
// part of the result. The player benchmark drives a bare instance by passing it both the requests
// and the confirms that would answer them. Drop serves as the scheduler's external send hook there
// and frees each message the instance sends out.
void Drop(uint16_t, uint16_t primClass, void* message) { ServiceMessageFree(primClass, message); }

// Builds n blocks of 24 bytes, with a 16-bit tag at offset 0 and a 32-bit length at offset 4. The
// length is 20, the block without its first 4 bytes. Every third block, starting with the first,
// gets tag 0x0042 and the others 0x08xx, so n = 4 gives 0x0042, 0x0801, 0x0802, 0x0042.
std::vector<uint8_t> Blocks(int n) {
  std::vector<uint8_t> list;
  for (int i = 0; i < n; i++) {
    uint8_t b[24] = {};
    uint16_t tag = (uint16_t)(i % 3 == 0 ? 0x0042 : 0x0800 | (i & 0xFF));
    uint32_t length = 20;
    memcpy(b, &tag, 2);
    memcpy(b + 4, &length, 4);
    list.insert(list.end(), b, b + sizeof b);
  }
  return list;
}

void BM_BlockListFilter(benchmark::State& state) {
  std::vector<uint8_t> list = Blocks((int)state.range(0));
  DataBlockListEntry e{list.data(), (uint32_t)list.size(), 0xFF00};
  for (auto _ : state) {
    uint32_t n = 0;
    uint8_t* out = DataBlockListFilter(&e, 1, &n);
    benchmark::DoNotOptimize(out);
    OvkMemFree(out);
  }
  // Throughput is measured against the input list, whatever size the filtered copy has.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)list.size());
}
BENCHMARK(BM_BlockListFilter)->RangeMultiplier(4)->Range(1, 256);

void BM_BlockListAppend(benchmark::State& state) {
  std::vector<uint8_t> one = Blocks(2);  // a dropped and a kept block
  // Skips the first block of 24 bytes, tagged 0x0042, to reach the second, tagged 0x0801.
  const uint8_t* block = one.data() + 24;
  for (auto _ : state) {
    // Each round starts from an empty list, so the time covers growing it from nothing to the full
    // number of blocks.
    uint8_t* list = nullptr;
    uint32_t length = 0;
    for (int i = 0; i < state.range(0); i++) DataBlockListAppend(&list, &length, block, 20);
    benchmark::DoNotOptimize(list);
    OvkMemFree(list);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0) * 24);
}
BENCHMARK(BM_BlockListAppend)->RangeMultiplier(4)->Range(1, 256);

template <class T>
T* New(uint16_t type) {
  // The memory comes raw from the kit's allocator and no constructor runs, so T must be a plain
  // record. Zeroing it gives the fields a caller leaves unset a known value.
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// Plays the lower layer's successful answer for one player. 0x8100 after a registration and 0x8101
// after a removal are both filled through the same record type.
void Confirm(avctrl::Instance* inst, uint16_t type, uint32_t id) {
  auto* c = New<OvkBtAvrcpPrim8100>(type);
  c->playerId = id;
  c->result = OVK_BT_AVRCP_RESULT_SUCCESS;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  avctrl::HandleMessage(inst, OVK_BT_AVRCP_PRIM, c);
}

// Registers n players, then removes them newest first: every step looks
// players up in the ring by id.
void BM_PlayerRegisterUnregister(benchmark::State& state) {
  // Must be set before the first message is handled, as handling may send messages out; it is
  // taken back at the end so later benchmarks do not inherit it.
  OvkSchedExternalSendSet(Drop);
  const uint32_t n = (uint32_t)state.range(0);
  for (auto _ : state) {
    avctrl::Instance* inst = avctrl::NewBareInstance();
    avctrl::SetReady(inst, true);
    for (uint32_t id = 1; id <= n; id++) {
      avctrl::HandleMessage(inst, OVK_ANDROID_AV_CTRL_PRIM, New<AvCtrl0004>(0x0004));
      Confirm(inst, 0x8100, id);
    }
    // id is unsigned, and the loop ends when it reaches 0, before it could wrap.
    for (uint32_t id = n; id >= 1; id--) {
      auto* u = New<AvCtrl0005>(0x0005);
      u->f2 = id;
      avctrl::HandleMessage(inst, OVK_ANDROID_AV_CTRL_PRIM, u);
      Confirm(inst, 0x8101, id);
    }
    benchmark::DoNotOptimize(avctrl::PlayerCount(inst));
    avctrl::FreeBareInstance(inst);
  }
  // Two items per player, one registration and one removal: n = 64 makes 128 per round.
  state.SetItemsProcessed((int64_t)state.iterations() * n * 2);
  OvkSchedExternalSendSet(nullptr);
}
BENCHMARK(BM_PlayerRegisterUnregister)->RangeMultiplier(2)->Range(1, 64);


// Element attributes of one answer (seven attributes, long title) parsed
// over 1 to 16 fragments, each a continuation after the first.
void BM_ElementAttributesFragments(benchmark::State& state) {
  std::vector<uint8_t> d;
  auto attr = [&](uint32_t id, size_t n) {
    // Attribute header of 8 bytes, high byte first: a 4-byte id, two fixed bytes and a 2-byte
    // value length. A length of 600 is written as 0x02 0x58.
    uint8_t h[8] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id,
                    0x00, 0x6A, (uint8_t)(n >> 8), (uint8_t)n};
    d.insert(d.end(), h, h + 8);
    d.insert(d.end(), n, 'a');
  };
  attr(1, 600);
  // With the 608 bytes of the first attribute, three of 128 and three of 11 bytes bring the answer
  // to 1025 bytes.
  for (uint32_t id = 2; id <= 7; id++) attr(id, id == 4 || id == 5 || id == 7 ? 3 : 120);
  const size_t parts = (size_t)state.range(0);
  std::vector<std::vector<uint8_t>> frags;
  // Rounded up so that no more than parts fragments come out: 1025 bytes in 16 parts give a step
  // of 65, that is 15 full fragments and one of 50. The cuts ignore attribute borders, so headers
  // and values can be split.
  size_t step = (d.size() + parts - 1) / parts;
  for (size_t at = 0; at < d.size(); at += step) {
    std::vector<uint8_t> f;
    if (at) f.push_back(0);  // the kit's byte before a continuation
    std::copy(d.begin() + at, d.begin() + std::min(d.size(), at + step), std::back_inserter(f));
    frags.push_back(std::move(f));
  }
  for (auto _ : state) {
    // The parser carries its state from one fragment to the next, so it must be fresh for each
    // answer and the fragments must go in order. Its results are cleared at the end of the round.
    avctrl::AttrParser p{};
    for (size_t i = 0; i < frags.size(); i++)
      avctrl::ParseElementAttributes(&p, 7, (uint16_t)frags[i].size(), frags[i].data(),
                                     i ? 2 : 0, i + 1 == frags.size());
    benchmark::DoNotOptimize(p.mask);
    avctrl::AttrResultsClear(&p);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}
BENCHMARK(BM_ElementAttributesFragments)->DenseRange(1, 16, 5);

// Folder items answers of 1 to 255 items; long names reach the 65535-byte
// limit of the answer's data.
void BM_FolderItemsAnswer(benchmark::State& state) {
  const uint16_t n = (uint16_t)state.range(0);
  const size_t nameLength = (size_t)state.range(1);
  std::vector<uint8_t> recs((size_t)n * avctrl::kItemRecordSize, 0);
  for (uint16_t i = 0; i < n; i++) {
    uint8_t* r = recs.data() + (size_t)i * avctrl::kItemRecordSize;
    r[0] = i % 4 ? 1 : 0;
    r[6] = (uint8_t)i;
    // The records start zeroed, so the name is followed by a zero byte as long as nameLength
    // leaves room in the record.
    memset(r + 24, 'n', nameLength);
  }
  // Declared outside the loop because the counters and the throughput use the values of the last
  // round. With 255 names of 1000 bytes the names alone exceed 65535 bytes, so items shows how
  // many found room.
  uint16_t items = 0, length = 0;
  for (auto _ : state) {
    std::vector<bool> sent;
    uint8_t* data = avctrl::FolderItemsData(recs.data(), n, &sent, &items, &length);
    benchmark::DoNotOptimize(data);
    OvkMemFree(data);
  }
  state.counters["items"] = items;
  state.counters["bytes"] = length;
  state.SetBytesProcessed((int64_t)state.iterations() * length);
}
BENCHMARK(BM_FolderItemsAnswer)
    ->Args({1, 20})
    ->Args({16, 20})
    ->Args({255, 20})
    ->Args({64, 1000})
    ->Args({255, 1000});

}  // namespace
BENCHMARK_MAIN();

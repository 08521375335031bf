// GATT task end to end: two test IPC clients of class 0x0532, the one with
// primitive type 1 taking answers to requester queues 0xB2xx, the one with
// primitive type 2 the notifications to 0x4012; the kit records requests and
// the test plays the GATT manager's events.
#include <btservice/control.h>
#include <btservice/gatt.h>
#include <hu/clock.h>

#include <functional>
#include <optional>

#include "link_fixture.h"

namespace gatttest {
namespace {

using btipc::Frame;
using ovk::test::KitRequest;

// The queue id Request puts in a message by default. It lies in the 0xB2xx range that app_ takes
// answers for, so the answers arrive on app_ and not on notes_.
constexpr uint16_t kRequester = 0xB201;
// Application id kept for Sync's own request. A test must not use it for its own disconnects: Sync
// would take the answer for its marker, and Kit would leave the request out.
constexpr uint32_t kSyncApp = 0xDEADu;

// Runs the GATT task on a real scheduler thread between two IPC clients and a recording kit.
// Request sends a message in from app_, Event plays a kit event into the task's queue, and Sync
// then waits until both have been worked off and returns what each client received. Kit gives the
// kit requests made meanwhile, so it is read after Sync.
class GattTest : public ::testing::Test {
 public:
  // The order matters: the converter registry is in place before peer_com_init and the first
  // connection, and both clients are registered before the scheduler runs, so no task message can
  // go out before its receiver is there.
  void SetUp() override {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    // The device service task is replaced by a recorder. PowerStateChangeAnsweredAtOnce names its
    // queue as the sender and reads the confirm from bttest::Deliveries.
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    bttest::Deliveries::get().clear();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(app_.connect());
    ASSERT_TRUE(app_.registerFor(19, 1, OVK_ANDROID_GATT_PRIM));
    ASSERT_TRUE(bttest::WaitRegistered(app_, OVK_ANDROID_GATT_PRIM, 0xB200, 0x8001));
    ASSERT_TRUE(notes_.connect());
    ASSERT_TRUE(notes_.registerFor(19, 2, OVK_ANDROID_GATT_PRIM));
    ASSERT_TRUE(bttest::WaitRegistered(notes_, OVK_ANDROID_GATT_PRIM, GATT_ANDROID_QUEUE, 0x8001));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    // Set only once the runner exists. gtest calls TearDown even when an ASSERT above has ended
    // SetUp early, and this flag keeps it from shutting down parts that were never started.
    started_ = true;
    ASSERT_TRUE(ovk::test::KitWaitIdle());
    ovk::test::KitRequestsClear();  // the other tasks' start-up requests
  }
  // Undoes SetUp from the outside in: the clients close first, then the scheduler thread stops,
  // and only then are the IPC layer, the scheduler and the converter registry it was using taken
  // down. The temporary root goes last.
  void TearDown() override {
    if (!started_) return;
    app_.close();
    notes_.close();
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
    root_.reset();
  }

  // Static, so the check lambdas in the row tables can call it without capturing the fixture.
  static uint16_t GattQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_GATT_HANDLER"); }
  // A failed ASSERT in here, as in Request, leaves only this helper: the test that called it
  // records the failure and carries on.
  void Idle() { ASSERT_TRUE(ovk::test::KitWaitIdle()); }

  // Builds a message of the given type, lets fill set its fields, sends it through app_ and frees
  // it again. T must be the struct that belongs to type; several types share one struct, such as
  // 0x24 and 0x27 with GattMsg0024. Buffers that fill hangs on the message come from OvkMemAlloc
  // or OvkMemDup, because ConverterFreeMessage releases them with it.
  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr,
               uint16_t queue = kRequester) {
    auto* m = static_cast<T*>(btipc::NewMessage(OVK_ANDROID_GATT_PRIM, type, queue));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(app_.send(19, OVK_ANDROID_GATT_PRIM, m));
    ConverterFreeMessage(OVK_ANDROID_GATT_PRIM, m);
  }
  // Starts from a zeroed event with application 7 and connection 5, which fill may override. A
  // test about a pending record has to set conn to the connection of its request, or the record is
  // not found. The event is handed over with KitInject and not freed here.
  void Event(uint16_t type, const std::function<void(OvkBtGattEvent*)>& fill = nullptr) {
    auto* e = static_cast<OvkBtGattEvent*>(OvkMemAlloc(sizeof(OvkBtGattEvent)));
    memset(e, 0, sizeof *e);
    e->type = type;
    e->app = 7;
    e->conn = 5;
    if (fill) fill(e);
    ovk::test::KitInject(GattQueue(), OVK_BT_GATT_PRIM, e);
  }

  // The deleter keeps the frame's class, which ConverterFreeMessage needs. In an expression like
  // Decode<T>(f)->a the message lives until the full expression ends, so a field can be read
  // without a named variable; a pointer taken out of it would not survive.
  template <class T>
  std::shared_ptr<T> Decode(const Frame& f) {
    return std::shared_ptr<T>(static_cast<T*>(f.decode()),
                              [c = f.primClass](T* p) { ConverterFreeMessage(c, p); });
  }
  // What reached each client before a request sent now was answered.
  struct Seen {
    // Each in order of arrival; the answer to the sync request itself is left out.
    std::vector<Frame> app, notes;
  };
  // Uses a request as a marker. Once the scheduler is idle it sends type 0x1e with kSyncApp; what
  // app_ receives before the matching 0x801d was caused earlier and is collected. notes_ has no
  // such marker, so it is read until 100 ms pass without a frame. Frames are consumed, so a bare
  // Sync() also discards answers a test does not care about.
  Seen Sync() {
    Idle();
    Request<GattMsg0006>(0x1e, [](GattMsg0006* r) { r->a = kSyncApp; });
    Seen s;
    for (;;) {
      auto f = app_.receive(10000);
      EXPECT_TRUE(f) << "no sync answer";
      if (!f) break;
      // The type is tested first so that only a 0x801d frame is decoded as GattMsg8001. A 0x801d
      // for another application is kept as an ordinary answer.
      if (f->type() == 0x801d && Decode<GattMsg8001>(*f)->a == kSyncApp) break;
      s.app.push_back(*f);
    }
    Idle();
    // Notifications went out before the scheduler went idle.
    while (auto f = notes_.receive(100)) s.notes.push_back(*f);
    return s;
  }
  // Comparing the whole list checks number, order and types at once, and as an ASSERT it also
  // guards the index [0] that usually follows.
  static std::vector<uint16_t> Types(const std::vector<Frame>& frames) {
    std::vector<uint16_t> out;
    for (auto& f : frames) out.push_back(f.type());
    return out;
  }
  // Kit requests less the sync's own.
  std::vector<KitRequest> Kit() {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests()) {
      // Sync's 0x1e reaches the kit as request 0x0015 with the layout of 000a. Only the one
      // carrying kSyncApp is dropped; a 0x0015 for another application still counts.
      if (r.primClass == OVK_BT_GATT_PRIM && r.type == 0x0015 &&
          r.as<OvkBtGattPrim000a>().app == kSyncApp)
        continue;
      // Only the three classes the GATT task is tested with are kept, so requests of other classes
      // cannot upset the counts.
      if (r.primClass == OVK_BT_GATT_PRIM || r.primClass == OVK_BT_CM_PRIM ||
          r.primClass == OVK_BT_SC_PRIM)
        out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  // app_ sends the requests and receives their answers; notes_ only listens, for the notifications
  // to GATT_ANDROID_QUEUE.
  btipc::Client app_, notes_;
  bool started_ = false;
};

// Puts the short value low byte first: 0x180F becomes 0x0F, 0x18. The length is stored unchecked,
// so that the tests can pass lengths 0, 3 and 4 as bad ones.
GattUuid Uuid(uint8_t length, uint16_t short16 = 0) {
  GattUuid u{};
  u.length = length;
  u.value[0] = (uint8_t)short16;
  u.value[1] = (uint8_t)(short16 >> 8);
  return u;
}

// Sends one request per row and checks both directions: the single kit request it turns into, and
// the answer the client gets before any kit event. A row with now 0 expects silence, since its
// answer has to wait for an event.
TEST_F(GattTest, RequestsMapToKitRequestsAndImmediateAnswers) {
  struct Row {
    const char* what;
    // Takes the fixture as an argument because the table is built from lambdas that capture
    // nothing.
    std::function<void(GattTest*)> send;
    uint16_t kitClass, kitType;  // kitType 0xFFFF: no kit request
    // Called only when exactly one kit request of the expected class and type was recorded.
    std::function<void(const KitRequest&)> check;
    uint16_t now;  // 0: no answer at once
  };
  const std::vector<Row> rows = {
      {"register",
       [](GattTest* t) { t->Request<GattMsg0001>(0x01); }, OVK_BT_GATT_PRIM, 0x0000,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0000>();
         EXPECT_EQ(GattQueue(), k.queue);
         // The requester's queue travels to the kit as context. The registration event brings it
         // back in the same field, which is how the answer finds its way; see
         // RegistrationAsksTheKitWith37ThenWith36.
         EXPECT_EQ(kRequester, k.context);
       },
       0},
      {"unregister", [](GattTest* t) { t->Request<GattMsg0004>(0x04, [](GattMsg0004* m) { m->a = 3; }); },
       OVK_BT_GATT_PRIM, 0x0001, [](const KitRequest& r) { EXPECT_EQ(3u, r.as<OvkBtGattPrim0001>().app); },
       0},
      {"connect",
       [](GattTest* t) {
         t->Request<GattMsg0005>(0x05, [](GattMsg0005* m) {
           m->a = 3;
           m->b = 1;
           m->addr = OvkBdAddr{0xABCDEF, 0x12, 0x3456};
           m->c = 0x11;
           m->d = 0x22;
         });
       },
       OVK_BT_GATT_PRIM, 0x0008,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0008>();
         EXPECT_EQ(0xABCDEFu, k.addrLap);
         // Upper and non-significant address parts share one number: 0x3456 << 8 | 0x12 =
         // 0x345612.
         EXPECT_EQ(0x345612u, k.addrUapNap);
         EXPECT_EQ(0x11u, k.flags);
         EXPECT_EQ(0x22, k.value);
       },
       0},
      {"disconnect", [](GattTest* t) { t->Request<GattMsg0006>(0x06, [](GattMsg0006* m) { m->a = 3; m->b = 9; }); },
       OVK_BT_GATT_PRIM, 0x000a, [](const KitRequest& r) { EXPECT_EQ(9u, r.as<OvkBtGattPrim000a>().conn); },
       0x8006},
      {"discover, uuid length 4",
       [](GattTest* t) {
         t->Request<GattMsg0009>(0x09, [](GattMsg0009* m) { m->a = 3; m->b = 9; m->uuid = Uuid(4, 0x1234); });
       },
       OVK_BT_GATT_PRIM, 0x000d,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim000d>();
         // A length of 4 is not usable as a UUID, so the 0x1234 is ignored and the search falls
         // back to the 16-bit 0x2800, the primary service declaration, low byte first.
         EXPECT_EQ(2, k.uuid.length);
         EXPECT_EQ(0x00, k.uuid.value[0]);
         EXPECT_EQ(0x28, k.uuid.value[1]);
       },
       0x8008},
      {"discover, 16-bit uuid",
       [](GattTest* t) {
         t->Request<GattMsg0009>(0x09, [](GattMsg0009* m) { m->uuid = Uuid(2, 0x180F); });
       },
       OVK_BT_GATT_PRIM, 0x000d,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim000d>();
         EXPECT_EQ(2, k.uuid.length);
         EXPECT_EQ(0x0F, k.uuid.value[0]);
         EXPECT_EQ(0x18, k.uuid.value[1]);
       },
       0x8008},
      {"characteristics, bad uuid",
       [](GattTest* t) {
         t->Request<GattMsg000b>(0x0b, [](GattMsg000b* m) { m->uuid = Uuid(0); m->c = 1; m->d = 9; });
       },
       OVK_BT_GATT_PRIM, 0x000e,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim000e>();
         // The same fallback for characteristics, here to 0x2803, the characteristic declaration.
         // The handle range from c and d is passed on unchanged.
         EXPECT_EQ(0x03, k.uuid.value[0]);
         EXPECT_EQ(0x28, k.uuid.value[1]);
         EXPECT_EQ(1, k.start);
         EXPECT_EQ(9, k.end);
       },
       0x800a},
      {"read",
       [](GattTest* t) { t->Request<GattMsg000a>(0x0d, [](GattMsg000a* m) { m->a = 3; m->b = 9; m->c = 0x2A; m->d = 4; }); },
       OVK_BT_GATT_PRIM, 0x0011,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0011>();
         EXPECT_EQ(0x2A, k.handle);
         EXPECT_EQ(4, k.offset);
       },
       0x800c},
      {"read by type, bad uuid",
       [](GattTest* t) { t->Request<GattMsg000b>(0x0e, [](GattMsg000b* m) { m->uuid = Uuid(3); }); },
       0, 0xFFFF, nullptr, 0x800d},
      {"write, kind 2",
       [](GattTest* t) {
         t->Request<GattMsg000f>(0x0f, [](GattMsg000f* m) {
           m->b = 9;
           m->c = 0x30;
           m->d = 2;
           m->e = 6;
           m->len = 2;
           m->data = static_cast<uint8_t*>(OvkMemDup("\x01\x02", 2));
         });
       },
       OVK_BT_GATT_PRIM, 0x0014,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0014>();
         EXPECT_EQ(0xC0, k.flags);
         // An ASSERT inside a check ends only that lambda; the loop goes on with the rest of the
         // row. Here it keeps the copy below from reading a value that was not recorded.
         ASSERT_EQ(1, k.count);
         OvkBtGattValue v;
         // data is a plain byte vector, so the value is copied out instead of being read through a
         // cast pointer.
         memcpy(&v, r.data.data(), sizeof v);
         EXPECT_EQ(0x30, v.handle);
         EXPECT_EQ(0, v.offset);  // the offset counts for kind 1 only
         EXPECT_EQ(2, v.length);
       },
       0x800e},
      {"local value",
       [](GattTest* t) {
         t->Request<GattMsg0017>(0x17, [](GattMsg0017* m) {
           m->b = 0x44;
           m->len = 1;
           m->data = static_cast<uint8_t*>(OvkMemDup("\x07", 1));
         });
       },
       OVK_BT_GATT_PRIM, 0x0014,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0014>();
         // A local value uses the same kit request as a remote write, 0x0014; the reserved
         // connection id tells the two apart.
         EXPECT_EQ(OVK_BT_GATT_LOCAL_CONNECTION, k.conn);
         EXPECT_EQ(0, k.flags);
       },
       0},
      {"notify",
       [](GattTest* t) { t->Request<GattMsg0018>(0x18, [](GattMsg0018* m) { m->b = 9; m->c = 1; m->d = 0x50; }); },
       OVK_BT_GATT_PRIM, 0x0007,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0007>();
         EXPECT_EQ(0x50, k.handle);
         EXPECT_EQ(1, k.flag);
       },
       0x8017},
      {"confirm value",
       [](GattTest* t) { t->Request<GattMsg000a>(0x26, [](GattMsg000a* m) { m->c = 0x50; m->d = 3; }); },
       OVK_BT_GATT_PRIM, 0x0007,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0007>();
         EXPECT_EQ(3, k.value);
         // Confirming a value shares kit request 0x0007 with notify. The flag 0xFFFF marks the
         // confirm, and d goes into value; for notify, c goes into flag instead.
         EXPECT_EQ(0xFFFF, k.flag);
       },
       0},
      {"read multiple",
       [](GattTest* t) {
         t->Request<GattMsg001d>(0x1d, [](GattMsg001d* m) {
           m->count = 2;
           m->values = static_cast<uint16_t*>(OvkMemAlloc(4));
           m->values[0] = 0x10;
           m->values[1] = 0x12;
         });
       },
       OVK_BT_GATT_PRIM, 0x0013,
       [](const KitRequest& r) {
         EXPECT_EQ(2, r.as<OvkBtGattPrim0013>().count);
         // Two 16-bit handles as raw memory, low byte first as on a little-endian host: 0x0010,
         // 0x0012 give four bytes.
         EXPECT_EQ(std::vector<uint8_t>({0x10, 0, 0x12, 0}), r.data);
       },
       0x801c},
      {"LE connect by the connection manager",
       [](GattTest* t) {
         t->Request<GattMsg0024>(0x24, [](GattMsg0024* m) {
           m->a = 3;
           m->b = 1;
           m->addr = OvkBdAddr{0x1, 0x2, 0x3};
         });
       },
       OVK_BT_CM_PRIM, 0x001d,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtCmPrim001d>();
         EXPECT_EQ(GattQueue(), k.queue);
         EXPECT_EQ(1, k.addrType);
         // The same packing as in the connect row: 0x3 << 8 | 0x2 = 0x302.
         EXPECT_EQ(0x302u, k.addrUapNap);
       },
       0},
      {"security",
       [](GattTest* t) { t->Request<GattMsg0024>(0x27, [](GattMsg0024* m) { m->b = 1; }); },
       OVK_BT_SC_PRIM, 0x0021, [](const KitRequest& r) { EXPECT_EQ(GattQueue(), r.as<OvkBtScPrim0021>().queue); },
       0},
      {"response without requester",
       [](GattTest* t) {
         t->Request<GattMsg0029>(0x29, [](GattMsg0029* m) { m->a = 3; m->b = 9; m->c = 1; m->d = 2; });
       },
       OVK_BT_GATT_PRIM, 0x0006,
       [](const KitRequest& r) {
         auto k = r.as<OvkBtGattPrim0006>();
         EXPECT_EQ(9u, k.conn);
         EXPECT_EQ(0, k.length);
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Requests pile up in the kit's record, so without this the previous row's would be counted
    // too.
    ovk::test::KitRequestsClear();
    row.send(this);
    // Must come before Kit(): only after Sync has the scheduler surely handled the row's request.
    auto seen = Sync();
    auto kit = Kit();
    if (row.kitType == 0xFFFF) {
      EXPECT_TRUE(kit.empty());
    } else {
      // Stops the whole test, later rows included, since kit[0] below would not exist.
      ASSERT_EQ(1u, kit.size());
      EXPECT_EQ(row.kitClass, kit[0].primClass);
      EXPECT_EQ(row.kitType, kit[0].type);
      if (row.check) row.check(kit[0]);
    }
    if (row.now) {
      ASSERT_EQ(std::vector<uint16_t>{row.now}, Types(seen.app));
    } else {
      EXPECT_TRUE(seen.app.empty());
    }
    EXPECT_TRUE(seen.notes.empty());
  }
}

// One message with a list of applications becomes one kit disconnect per entry, in list order, but
// only a single answer, which names the first application. In this message a is the connection,
// not the application.
TEST_F(GattTest, DisconnectOfSeveralApplications) {
  Request<GattMsg0007>(0x07, [](GattMsg0007* m) {
    m->a = 0x77;
    m->count = 3;
    m->values = static_cast<uint32_t*>(OvkMemAlloc(12));
    m->values[0] = 11, m->values[1] = 12, m->values[2] = 13;
  });
  auto seen = Sync();
  auto kit = Kit();
  ASSERT_EQ(3u, kit.size());
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(0x000a, kit[i].type);
    // The applications 11, 12 and 13 come out in the order of the list, each with connection 0x77.
    EXPECT_EQ(11 + i, kit[i].as<OvkBtGattPrim000a>().app);
    EXPECT_EQ(0x77u, kit[i].as<OvkBtGattPrim000a>().conn);
  }
  ASSERT_EQ(std::vector<uint16_t>{0x8006}, Types(seen.app));
  auto a = Decode<GattMsg8005>(seen.app[0]);
  EXPECT_EQ(11u, a->a);
  EXPECT_EQ(0, a->b);
  EXPECT_EQ(0x77u, a->c);

  // None: no disconnect, an answer naming no application.
  ovk::test::KitRequestsClear();
  Request<GattMsg0007>(0x07, [](GattMsg0007* m) { m->a = 0x78; });
  seen = Sync();
  EXPECT_TRUE(Kit().empty());
  ASSERT_EQ(std::vector<uint16_t>{0x8006}, Types(seen.app));
  a = Decode<GattMsg8005>(seen.app[0]);
  EXPECT_EQ(0u, a->a);
  EXPECT_EQ(0x78u, a->c);
}

// Sync cannot be used here: it starts by waiting for an idle scheduler, whose thread is asleep in
// the handler until the virtual clock is moved.
TEST_F(GattTest, SleepsGoThroughTheClockSeam) {
  // Has to exist before the request is sent, so that the handler's sleep is counted in virtual
  // time.
  hu::VirtualClock clock;
  Request<GattMsg0007>(0x07, [](GattMsg0007* m) {
    m->a = 1;
    m->count = 1;
    m->values = static_cast<uint32_t*>(OvkMemAlloc(4));
    m->values[0] = 4;
  });
  // The scheduler thread sleeps until virtual time moves on.
  ASSERT_TRUE(clock.wait_sleepers(1, 10000));
  // No answer while virtual time stands still shows that the sleep comes before the answer; after
  // 100 virtual ms it must arrive.
  EXPECT_FALSE(app_.receive(50).has_value());
  clock.advance_ms(100);
  auto f = app_.receive(10000);
  ASSERT_TRUE(f);
  EXPECT_EQ(0x8006, f->type());
}

// Three entries go to the kit as one request and leave one pending record with three handles. The
// single result event is then spread over three notifications, for 0x20, 0x21 and 0x22, and uses
// the record up.
TEST_F(GattTest, PreparedWriteKeepsOnePendingRecordWithItsHandles) {
  Request<GattMsg0010>(0x10, [](GattMsg0010* m) {
    m->a = 3;
    m->b = 9;
    m->count = 3;
    m->entries = static_cast<GattEntry0010*>(OvkMemAlloc(3 * sizeof(GattEntry0010)));
    for (uint16_t i = 0; i < 3; i++) {
      m->entries[i].a = (uint16_t)(0x20 + i);
      m->entries[i].b = (uint16_t)(i * 4);
      m->entries[i].k = 2;
      // Each entry owns its own buffer; k is its length and has to match.
      m->entries[i].data = static_cast<uint8_t*>(OvkMemDup("ab", 2));
    }
  });
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x800f}, Types(seen.app));
  auto kit = Kit();
  ASSERT_EQ(1u, kit.size());
  auto k = kit[0].as<OvkBtGattPrim0014>();
  EXPECT_EQ(0xFFFF, k.flags);
  EXPECT_EQ(3, k.count);
  // The write result names each handle of the one pending record.
  Event(0x8024, [](OvkBtGattEvent* e) { e->conn = 9; });
  seen = Sync();
  ASSERT_EQ(3u, seen.notes.size());
  for (uint16_t i = 0; i < 3; i++) {
    auto n = Decode<GattMsg802f>(seen.notes[i]);
    EXPECT_EQ(0x802f, n->type);
    EXPECT_EQ(0x20 + i, n->d);
  }
  // The record is gone: the next result names handle 0.
  Event(0x8024, [](OvkBtGattEvent* e) { e->conn = 9; });
  seen = Sync();
  ASSERT_EQ(1u, seen.notes.size());
  EXPECT_EQ(0, Decode<GattMsg802f>(seen.notes[0])->d);
}

// The entries carry no handle of their own: the task numbers them by position, 0 and 1 here, in
// the attribute array it hands to the kit.
TEST_F(GattTest, LocalDatabaseHandlesCountFromZero) {
  Request<GattMsg0014>(0x14, [](GattMsg0014* m) {
    m->a = 3;
    m->count = 2;
    m->entries = static_cast<GattEntry0014*>(OvkMemAlloc(2 * sizeof(GattEntry0014)));
    // Entry 0 stays empty on purpose, with no data and length 0; the memory must be cleared for
    // that, as its pointer would otherwise be left unset.
    memset(m->entries, 0, 2 * sizeof(GattEntry0014));
    m->entries[1].k = 3;
    m->entries[1].data = static_cast<uint8_t*>(OvkMemDup("xyz", 3));
    m->entries[1].uuid[0] = 0x2A;
  });
  Sync();
  auto kit = Kit();
  ASSERT_EQ(1u, kit.size());
  ASSERT_EQ(0x0004, kit[0].type);
  ASSERT_EQ(2, kit[0].as<OvkBtGattPrim0004>().count);
  OvkBtGattAttribute at[2];
  ASSERT_EQ(sizeof at, kit[0].data.size());
  memcpy(at, kit[0].data.data(), sizeof at);
  EXPECT_EQ(0, at[0].handle);
  EXPECT_EQ(1, at[1].handle);
  EXPECT_EQ(3, at[1].length);
  EXPECT_EQ(0x2A, at[1].uuid[0]);
  Event(0x8004);
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8013}, Types(seen.app));
}

// Plays one event per row and checks that exactly one message reaches the right client and nothing
// reaches the other. Answers go to the queue remembered from an earlier request, so those requests
// are sent first; notifications need none.
TEST_F(GattTest, EventsReachTheirClients) {
  // Requests that leave their requester for the later answers.
  Request<GattMsg0004>(0x04);
  Request<GattMsg0005>(0x05);
  Request<GattMsg0005>(0x08);
  Request<GattMsg0002>(0x02);
  Request<GattMsg001f>(0x1f);
  Request<GattMsg002b>(0x2b);
  Request<GattMsg0013>(0x13);
  // Its result is dropped: answers given at once must not be counted against the first row.
  Sync();
  struct Row {
    uint16_t event;
    uint16_t result, supplier;
    uint16_t message;
    int client;  // 1 requester, 2 notifications
    int status;  // -1: not checked
  };
  // Where the status comes from result and supplier it follows GattStatusMap: 7 from 46 gives 130,
  // 0x080C from 45 gives 132. Other rows show exceptions: 0x8012 reports 131 and 0x800c 133
  // although the result is 0, and 0x801b reports 0 although it is 9. Rows with message 0 expect
  // the event to reach neither client.
  const Row rows[] = {
      {0x8001, 0, 0, 0x8004, 1, 0},        {0x8001, 5, 46, 0x8004, 1, 129},
      {0x8009, 7, 46, 0x8005, 1, 130},     {0x800a, 3, 45, 0x8007, 1, 3},
      {0x800d, 0x080C, 45, 0x8002, 1, 132}, {0x8026, 0, 0, 0x801e, 1, 0},
      {0x8037, 0, 0, 0x8039, 1, 0},        {0x8002, 0, 0, 0x8012, 1, -1},
      {0x8006, 0, 0, 0x8031, 2, -1},       {0x800b, 0, 0, 0x8028, 2, -1},
      {0x800c, 0, 0, 0x8029, 2, 133},      {0x800c, 8, 99, 0x8029, 2, 129},
      {0x8010, 0, 0, 0x8035, 2, -1},       {0x8011, 0, 0, 0x802a, 2, 0},
      {0x8012, 0, 0, 0x802a, 2, 131},      {0x8014, 0, 0, 0x802c, 2, 131},
      {0x8016, 1, 45, 0x802d, 2, 1},       {0x8018, 0, 0, 0x802b, 2, 131},
      {0x801b, 9, 9, 0x802e, 2, 0},        {0x801c, 0, 0, 0x802e, 2, 131},
      {0x8025, 0, 0, 0x8033, 2, -1},       {0x802e, 0, 0, 0x8038, 2, -1},
      {0x802f, 0, 0, 0x8034, 2, -1},       {0x8033, 0, 0, 0x8032, 2, -1},
      {0x8035, 0, 0, 0x8036, 2, -1},       {0x8036, 0, 0, 0x8037, 2, -1},
      {0x801d, 0, 0, 0, 0, -1},            {0x8034, 0, 0, 0, 0, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "event 0x" << row.event);
    Event(row.event, [&](OvkBtGattEvent* e) {
      e->result = row.result;
      e->supplier = row.supplier;
    });
    auto seen = Sync();
    const auto& got = row.client == 1 ? seen.app : seen.notes;
    const auto& other = row.client == 1 ? seen.notes : seen.app;
    EXPECT_TRUE(other.empty());
    if (!row.message) {
      EXPECT_TRUE(seen.app.empty() && seen.notes.empty());
      continue;
    }
    ASSERT_EQ(std::vector<uint16_t>{row.message}, Types(got));
    if (row.status < 0) continue;
    // No row expects -1, since negative values were skipped above. A message type missing from the
    // switch therefore fails the row instead of passing unchecked.
    int st = -1;
    const Frame& f = got[0];
    // The status sits in b for the answers and in c for the notifications. Message types with the
    // same layout share one struct, so a new row needs a case with the struct that fits its type.
    switch (row.message) {
      case 0x8004: case 0x8002: st = Decode<GattMsg8001>(f)->b; break;
      case 0x8005: case 0x8007: case 0x801e: case 0x8039: st = Decode<GattMsg8005>(f)->b; break;
      case 0x8029: st = Decode<GattMsg8029>(f)->c; break;
      case 0x802a: st = Decode<GattMsg802a>(f)->c; break;
      case 0x802c: st = Decode<GattMsg802c>(f)->c; break;
      case 0x802d: st = Decode<GattMsg802d>(f)->c; break;
      case 0x802b: st = Decode<GattMsg802b>(f)->c; break;
      case 0x802e: st = Decode<GattMsg802e>(f)->c; break;
    }
    EXPECT_EQ(row.status, st);
  }
}

// Needs no fixture, as the mapping is a plain function.
TEST(GattStatus, MappingOfResultAndSupplier) {
  struct Case {
    uint16_t code, supplier;
    uint8_t status;
  };
  // Supplier 45 passes small codes through up to 17, while 18 becomes the general 129 and 0x080C
  // becomes 132. Supplier 46 turns 7 into 130. With other suppliers 0 stays 0 and the failures
  // shown become 129.
  const Case cases[] = {{0, 45, 0},    {17, 45, 17},  {18, 45, 129}, {0x080C, 45, 132},
                        {0, 46, 0},    {7, 46, 130},  {8, 46, 129},  {0, 3, 0},
                        {7, 3, 129},   {0x080C, 0, 129}};
  for (const auto& c : cases)
    EXPECT_EQ(c.status, GattStatusMap(c.code, c.supplier)) << c.code << "/" << c.supplier;
}

// A successful registration event is not answered directly: the task first sends kit request
// 0x0021, and only event 0x8031 for that application releases the 0x8001. The first application
// asks with 37, the second with 36.
TEST_F(GattTest, RegistrationAsksTheKitWith37ThenWith36) {
  for (int round = 0; round < 2; round++) {
    ovk::test::KitRequestsClear();
    Event(0x8000, [round](OvkBtGattEvent* e) {
      e->app = 40 + round;
      // No register request is sent in this test; the context alone tells the task whom to answer.
      e->context = kRequester;
    });
    auto seen = Sync();
    EXPECT_TRUE(seen.app.empty());  // the answer waits for the kit
    auto kit = Kit();
    ASSERT_EQ(1u, kit.size());
    EXPECT_EQ(0x0021, kit[0].type);
    EXPECT_EQ(40u + round, kit[0].as<OvkBtGattPrim0021>().app);
    EXPECT_EQ(round ? 36 : 37, kit[0].as<OvkBtGattPrim0021>().value);
    Event(0x8031, [round](OvkBtGattEvent* e) { e->app = 40 + round; });
    seen = Sync();
    ASSERT_EQ(std::vector<uint16_t>{0x8001}, Types(seen.app));
    EXPECT_EQ(40u + round, Decode<GattMsg8001>(seen.app[0])->a);
  }
  // A failed registration answers its requester at once.
  Event(0x8000, [](OvkBtGattEvent* e) {
    e->result = 1;
    e->context = kRequester;
  });
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8001}, Types(seen.app));
  // Result 1 with supplier 0 maps to 129, and no 0x8031 is needed.
  EXPECT_EQ(129, Decode<GattMsg8001>(seen.app[0])->b);
  // The first application's flag-0 event: 0x0018 sent, the next 0x8027 swallowed.
  Request<GattMsg0006>(0x20, [](GattMsg0006* m) { m->a = 40; });
  Sync();
  ovk::test::KitRequestsClear();
  Event(0x8032, [](OvkBtGattEvent* e) { e->app = 40; });
  Sync();
  auto kit = Kit();
  ASSERT_EQ(1u, kit.size());
  EXPECT_EQ(0x0018, kit[0].type);
  Event(0x8027);
  EXPECT_TRUE(Sync().app.empty());
  // The same event again. The first one was used up by the task's own 0x0018; this one reaches the
  // requester.
  Event(0x8027);
  EXPECT_EQ(std::vector<uint16_t>{0x801f}, Types(Sync().app));
}

// The result events carry no handle here, so the one reported comes from the read pending on that
// connection. Without such a read the result is still reported, with handle 0.
TEST_F(GattTest, ReadResultsNameThePendingHandle) {
  Event(0x8019, [](OvkBtGattEvent* e) { e->conn = 5; });
  auto seen = Sync();
  ASSERT_EQ(1u, seen.notes.size());
  EXPECT_EQ(0, Decode<GattMsg802e>(seen.notes[0])->d);

  Request<GattMsg000a>(0x0d, [](GattMsg000a* m) { m->b = 5; m->c = 0x33; });
  Sync();
  Event(0x801a, [](OvkBtGattEvent* e) {
    e->conn = 5;
    e->length = 3;
    e->data = static_cast<uint8_t*>(OvkMemDup("abc", 3));
  });
  seen = Sync();
  ASSERT_EQ(1u, seen.notes.size());
  auto r = Decode<GattMsg802e>(seen.notes[0]);
  EXPECT_EQ(0x33, r->d);
  // Built with the length, because the data has no terminating zero.
  EXPECT_EQ(std::string("abc"), std::string(reinterpret_cast<char*>(r->data), r->len));

  // A connection that goes down takes its pending records with it.
  Request<GattMsg000a>(0x0d, [](GattMsg000a* m) { m->b = 5; m->c = 0x34; });
  Request<GattMsg000f>(0x0f, [](GattMsg000f* m) { m->b = 5; m->c = 0x35; });
  Request<GattMsg0018>(0x18, [](GattMsg0018* m) { m->b = 5; m->c = 1; });
  Sync();
  // The connection goes down with a read, a write and a notification pending on it.
  Event(0x800c, [](OvkBtGattEvent* e) { e->conn = 5; });
  Sync();
  Event(0x8019, [](OvkBtGattEvent* e) { e->conn = 5; });
  Event(0x8024, [](OvkBtGattEvent* e) { e->conn = 5; });
  Event(0x8008, [](OvkBtGattEvent* e) { e->conn = 5; });
  seen = Sync();
  // Read and write results are still reported, but with handle 0 and not 0x34 or 0x35. The
  // notification result gives no message here at all, as its record was the reason to report it.
  ASSERT_EQ(std::vector<uint16_t>({0x802e, 0x802f}), Types(seen.notes));
  EXPECT_EQ(0, Decode<GattMsg802e>(seen.notes[0])->d);
  EXPECT_EQ(0, Decode<GattMsg802f>(seen.notes[1])->d);
}

// The first 0x8008 finds the notification pending and goes to both clients. That uses the record
// up, so the second gives only the 0x8025 to the requester left by 0x26.
TEST_F(GattTest, NotificationResultReportedWhilePending) {
  Request<GattMsg000a>(0x26);  // the requester of the value confirms
  Request<GattMsg0018>(0x18, [](GattMsg0018* m) { m->b = 6; m->c = 1; });
  Sync();
  Event(0x8008, [](OvkBtGattEvent* e) { e->conn = 6; });
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8030}, Types(seen.notes));
  ASSERT_EQ(std::vector<uint16_t>{0x8025}, Types(seen.app));
  Event(0x8008, [](OvkBtGattEvent* e) { e->conn = 6; });
  seen = Sync();
  EXPECT_TRUE(seen.notes.empty());
  EXPECT_EQ(std::vector<uint16_t>{0x8025}, Types(seen.app));
}

// A result on the local connection is both the answer to the 0x17 request and a notification, so
// each client gets one message.
TEST_F(GattTest, WriteOnTheLocalConnectionAnswersBoth) {
  Request<GattMsg0017>(0x17, [](GattMsg0017* m) { m->b = 0x44; });
  Sync();
  Event(0x8024, [](OvkBtGattEvent* e) { e->conn = OVK_BT_GATT_LOCAL_CONNECTION; });
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8016}, Types(seen.app));
  ASSERT_EQ(std::vector<uint16_t>{0x802f}, Types(seen.notes));
  EXPECT_EQ(OVK_BT_GATT_LOCAL_CONNECTION, Decode<GattMsg802f>(seen.notes[0])->b);
}

// Covers a length above, at and below the limit: 40 is cut to 31, 31 fits exactly, 5 is kept and
// the rest of the fixed array must read zero.
TEST_F(GattTest, AdvertisingReportCarriesAtMost31Bytes) {
  for (uint16_t n : {40, 31, 5}) {
    SCOPED_TRACE(n);
    Event(0x800e, [n](OvkBtGattEvent* e) {
      e->length = n;
      e->data = static_cast<uint8_t*>(OvkMemAlloc(n));
      // Counting from 1 keeps zero out of the data, so padding can be told from payload: with n =
      // 5, run[4] is 5 and run[5] is 0.
      for (uint16_t i = 0; i < n; i++) e->data[i] = (uint8_t)(i + 1);
    });
    auto seen = Sync();
    ASSERT_EQ(1u, seen.notes.size());
    auto r = Decode<GattMsg8027>(seen.notes[0]);
    uint8_t want = n < 31 ? (uint8_t)n : 31;
    EXPECT_EQ(want, r->k);
    for (int i = 0; i < 31; i++) EXPECT_EQ(i < want ? i + 1 : 0, r->run[i]) << i;
  }
}

// Two values in one event become two notifications in item order, so notes[1] belongs to handle 4.
TEST_F(GattTest, RemoteAccessToTheLocalDatabase) {
  Event(0x8007, [](OvkBtGattEvent* e) {
    e->flags = 5;  // bits 0 and 2
    e->count = 2;
    e->items = static_cast<OvkBtGattValue*>(OvkMemAlloc(2 * sizeof(OvkBtGattValue)));
    memset(e->items, 0, 2 * sizeof(OvkBtGattValue));
    e->items[0].handle = 3;
    e->items[1].handle = 4;
    e->items[1].length = 2;
    e->items[1].data = static_cast<uint8_t*>(OvkMemDup("hi", 2));
  });
  auto seen = Sync();
  ASSERT_EQ(2u, seen.notes.size());
  auto b = Decode<GattMsg8032>(seen.notes[1]);
  EXPECT_EQ(4, b->c);
  // The flags are translated, not copied: 5 comes out as 9.
  EXPECT_EQ(9, b->e);
  EXPECT_EQ(2, b->len);
  // Without values: reported on the local connection, answered to the kit
  // on any other.
  Event(0x8007, [](OvkBtGattEvent* e) { e->conn = OVK_BT_GATT_LOCAL_CONNECTION; });
  EXPECT_EQ(std::vector<uint16_t>{0x8032}, Types(Sync().notes));
  ovk::test::KitRequestsClear();
  // Connection 5 from Event's default, so this is the remote case: the kit gets the response
  // 0x0006 for handle 8 and the client hears nothing.
  Event(0x8007, [](OvkBtGattEvent* e) { e->handle = 8; });
  EXPECT_TRUE(Sync().notes.empty());
  auto kit = Kit();
  ASSERT_EQ(1u, kit.size());
  EXPECT_EQ(0x0006, kit[0].type);
  EXPECT_EQ(8, kit[0].as<OvkBtGattPrim0006>().a);
}

// Neither confirm carries the application: both structs are zeroed and only a few fields set. The
// 21 and 22 in the answers must come from what the task kept of the request.
TEST_F(GattTest, ConnectionManagerAndSecurityConfirms) {
  Request<GattMsg0024>(0x24, [](GattMsg0024* m) { m->a = 21; });
  Sync();
  auto* cm = static_cast<OvkBtCmPrim8506*>(OvkMemAlloc(sizeof(OvkBtCmPrim8506)));
  memset(cm, 0, sizeof *cm);
  cm->type = 0x8506;
  cm->value = 4;
  ovk::test::KitInject(GattQueue(), OVK_BT_CM_PRIM, cm);
  auto seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8023}, Types(seen.app));
  auto a = Decode<GattMsg8023>(seen.app[0]);
  EXPECT_EQ(21u, a->b);
  EXPECT_EQ(4, a->d);
  Request<GattMsg0024>(0x27, [](GattMsg0024* m) { m->a = 22; });
  Sync();
  auto* sc = static_cast<OvkBtScPrim8019*>(OvkMemAlloc(sizeof(OvkBtScPrim8019)));
  memset(sc, 0, sizeof *sc);
  sc->type = 0x8019;
  sc->result = 7;
  sc->supplier = 46;
  ovk::test::KitInject(GattQueue(), OVK_BT_SC_PRIM, sc);
  seen = Sync();
  ASSERT_EQ(std::vector<uint16_t>{0x8026}, Types(seen.app));
  auto s = Decode<GattMsg8026>(seen.app[0]);
  EXPECT_EQ(22u, s->b);
  // Result 7 from supplier 46, mapped as in GattStatusMap.
  EXPECT_EQ(130, s->c);
}

TEST_F(GattTest, PowerStateChangeAnsweredAtOnce) {
  for (uint8_t state : {2, 1}) {
    // Makes waitCount(1) and all()[0] refer to this round's confirm and not to the last one.
    bttest::Deliveries::get().clear();
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(
                           ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER"), state, 0,
                           0));
    // The confirm is delivered on the scheduler thread, so it has to be waited for before it is
    // read.
    ASSERT_TRUE(bttest::Deliveries::get().waitCount(1));
    EXPECT_EQ(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM, bttest::Deliveries::get().all()[0].type);
  }
  // Requests are still served with the power off or on.
  Request<GattMsg0006>(0x06);
  EXPECT_EQ(std::vector<uint16_t>{0x8006}, Types(Sync().app));
}

TEST_F(GattTest, AnswerWithoutRequesterIsDropped) {
  // No 0x15 was ever sent: the answer of 0x8003 has no requester to go to.
  Event(0x8003);
  auto seen = Sync();
  EXPECT_TRUE(seen.app.empty());
  EXPECT_TRUE(seen.notes.empty());
  // The same event as before now has somewhere to go: this request leaves its queue as the
  // requester of the 0x8014.
  Request<GattMsg0004>(0x15);
  Sync();
  Event(0x8003);
  EXPECT_EQ(std::vector<uint16_t>{0x8014}, Types(Sync().app));
}

}  // namespace
}  // namespace gatttest

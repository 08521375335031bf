#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace android;

TEST(Parcel, LayoutAndPadding) {
  Parcel p;
  p.writeInt32(7);
  EXPECT_EQ(p.dataSize(), 4u);
  p.write("abc", 3);  // padded to 4
  EXPECT_EQ(p.dataSize(), 8u);
  p.writeString8(String8("hi"));  // count, "hi\0", padded
  EXPECT_EQ(p.dataSize(), 16u);
  p.writeString16(String16("ab"));  // count, 3 units, padded to 8
  EXPECT_EQ(p.dataSize(), 28u);
  p.writeNullString16();
  p.writeInt64(-5);
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 7);
  char raw[3];
  ASSERT_EQ(p.read(raw, 3), OK);
  EXPECT_EQ(memcmp(raw, "abc", 3), 0);
  EXPECT_EQ(p.dataPosition(), 8u);
  EXPECT_STREQ(p.readString8().string(), "hi");
  EXPECT_EQ(p.readString16(), String16("ab"));
  EXPECT_EQ(p.readString16().size(), 0u);  // the null string
  EXPECT_EQ(p.readInt64(), -5);
  // Past the end: zeros, empty strings, failing status reads.
  EXPECT_EQ(p.readInt32(), 0);
  int32_t v = 99;
  EXPECT_NE(p.readInt32(&v), OK);
  EXPECT_EQ(p.readString8().size(), 0u);
  EXPECT_EQ(p.readCString(), nullptr);
}

TEST(Parcel, ShortRawReadFailsAndConsumesNothing) {
  Parcel p;
  p.writeInt32(1);
  p.setDataPosition(0);
  char buf[8];
  EXPECT_NE(p.read(buf, 8), OK);
  EXPECT_EQ(p.dataPosition(), 0u);
  EXPECT_EQ(p.readInt32(), 1);
}

// A blob of length 0 reads the same wherever the position lies (a reader
// may have set it past the data) and whether the parcel holds data at all.
TEST(Parcel, ZeroLengthReadSucceedsAnywhere) {
  struct {
    bool empty;
    size_t pos;
  } cases[] = {{true, 0}, {true, 880}, {false, 4}, {false, 880}};
  for (auto& c : cases) {
    Parcel p;
    if (!c.empty) p.writeInt32(1);
    p.setDataPosition(c.pos);
    char buf[1] = {'x'};
    EXPECT_EQ(p.read(buf, 0), OK) << c.empty << " " << c.pos;
    EXPECT_EQ(p.dataPosition(), c.pos);
    EXPECT_EQ(p.read(buf, 1), NOT_ENOUGH_DATA) << c.empty << " " << c.pos;
    EXPECT_EQ(buf[0], 'x');
  }
}

TEST(Parcel, BadLengthsAreCheckedAgainstTheDataLeft) {
  struct {
    int32_t count;
    const char* what;
  } cases[] = {{1000, "count beyond the data"}, {-2, "negative count"},
               {0x7fffffff, "huge count"}};
  for (auto& c : cases) {
    Parcel p;
    p.writeInt32(c.count);
    p.writeInt32(0x00410041);
    p.setDataPosition(0);
    EXPECT_EQ(p.readString16().size(), 0u) << c.what;
    p.setDataPosition(0);
    EXPECT_EQ(p.readString8().size(), 0u) << c.what;
  }
}

TEST(Parcel, NonBmpText) {
  Parcel p;
  String16 music("note \xF0\x9F\x8E\xB5 end");
  p.writeString16(music);
  p.setDataPosition(0);
  String16 back = p.readString16();
  EXPECT_EQ(back, music);
  EXPECT_STREQ(String8(back).string(), "note \xF0\x9F\x8E\xB5 end");
}

TEST(Parcel, ObjectsComeOnlyFromTheObjectTable) {
  // Bytes that look like an object but were written as plain data.
  Parcel real;
  sp<IBinder> local = new BBinder();
  real.writeStrongBinder(local);
  Parcel forged;
  forged.write(real.data(), real.dataSize());
  forged.setDataPosition(0);
  EXPECT_EQ(forged.readStrongBinder(), nullptr);
  forged.setDataPosition(0);
  EXPECT_EQ(forged.readFileDescriptor(), -1);
  // The real one resolves back to the local object.
  real.setDataPosition(0);
  EXPECT_EQ(real.readStrongBinder().get(), local.get());
  // A descriptor object is not a binder and the other way round.
  Parcel fdp;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  fdp.writeFileDescriptor(pipefd[0], true);
  fdp.setDataPosition(0);
  EXPECT_EQ(fdp.readStrongBinder(), nullptr);
  fdp.setDataPosition(0);
  EXPECT_EQ(fdp.readFileDescriptor(), pipefd[0]);
  close(pipefd[1]);
}

TEST(Parcel, OwnedDescriptorClosesWithItsParcel) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  {
    Parcel p;
    p.writeFileDescriptor(pipefd[0], true);
  }
  EXPECT_EQ(fcntl(pipefd[0], F_GETFD), -1);
  close(pipefd[1]);
}

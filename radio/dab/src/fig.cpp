// FIG 0/6 service linking and FIG 0/18, 0/19 announcements. A FIG is read
// only within its own length and the bytes received: a set or entry that runs
// past either end is dropped with the rest of the FIG.
#include <dab/engine.h>
#include <dab/fig.h>
#include <dab/stationdb.h>
#include <log/log.h>

#include <cstring>
#include <mutex>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

// The main role is not tied to a tuner number. It is compared with the main task's tunerId on each
// call, so it follows a change there.
bool is_main(uint8_t tuner) { return tuner == MainTask().tunerId.load(); }

// Bytes 1..L of a FIG as far as they were received (exclusive end index).
int fig_end(const uint8_t* fig, int len) {
  // The low five bits of the first byte give the length without that byte itself. For 0x07 the end
  // is 8 when 20 bytes came in, but 6 when only 6 did.
  int l = fig[0] & 0x1F;
  return l + 1 < len ? l + 1 : len;
}

// ---- linkage set numbers ----

std::mutex g_lsn_mu;
// One list for each tuner, guarded by g_lsn_mu; only the first g_lsn_count entries of a list are
// in use.
uint16_t g_lsn[2][kMaxLsn];
int g_lsn_count[2];

// Any number other than 2 maps to slot 0, so the index stays within the two lists.
int lsn_slot(uint8_t tuner) { return tuner == 2 ? 1 : 0; }

// ---- link set records ----

LinkSetRecord g_national, g_international, g_kept;

}  // namespace

// Returns 1 if the set was already listed and 0 if it was entered now.
int DAB_AddLsn(uint8_t tuner, uint16_t lsn) {
  std::lock_guard<std::mutex> lk(g_lsn_mu);
  int s = lsn_slot(tuner);
  for (int i = 0; i < g_lsn_count[s]; i++)
    if (g_lsn[s][i] == lsn) return 1;
  if (g_lsn_count[s] < kMaxLsn) {
    g_lsn[s][g_lsn_count[s]++] = lsn;
  } else {
    ALOGE("LSN Buffer Overflow");
    // A full list keeps its count and gives up its first entry, so each further new number
    // replaces the one before it in slot 0.
    g_lsn[s][0] = lsn;
  }
  return 0;
}

// Searches the list of whichever tuner is main now, not the one the caller is parsing for.
int DAB_HasLsn(uint16_t lsn) {
  std::lock_guard<std::mutex> lk(g_lsn_mu);
  int s = lsn_slot(MainTask().tunerId.load());
  for (int i = 0; i < g_lsn_count[s]; i++)
    if (g_lsn[s][i] == lsn) return 1;
  return 0;
}

void DAB_ClearLsn(uint8_t tuner) {
  std::lock_guard<std::mutex> lk(g_lsn_mu);
  int s = lsn_slot(tuner);
  memset(g_lsn[s], 0, sizeof g_lsn[s]);
  g_lsn_count[s] = 0;
}

int DAB_LsnCount(uint8_t tuner) {
  std::lock_guard<std::mutex> lk(g_lsn_mu);
  return g_lsn_count[lsn_slot(tuner)];
}

namespace {

// FIGs from the other tuner count only while the sub task scans the living band and its ensemble
// already has components.
bool fig_from_sub_scan() {
  return SubEnsemble().hdr.Numcomp != 0 && getTask(&SubTask()) == eTask_LivingBandScan;
}

// The main tuner lists the set; the other one skips sets the main one has.
bool lsn_wanted(uint8_t tuner, uint16_t lsn) {
  if (is_main(tuner)) {
    // The result is ignored on purpose: a set the main tuner has listed before is still wanted, so
    // repeats are stored again.
    DAB_AddLsn(tuner, lsn);
    return true;
  }
  // The other tuner only looks and adds nothing, so its sets do not mark themselves as known.
  return !DAB_HasLsn(lsn);
}

}  // namespace

// Reads a run of linkage sets, each a two-byte word and, if its top bit is set, a usage byte with
// an id list. The main tuner is heard only when its task is idle, the other one only from step 4
// of its scan. Sets stored before a cut-short one remain stored.
void DAB_ParseFig0_6(uint8_t tuner, const uint8_t* fig, int len) {
  if (!fig || len < 2) return;
  if (is_main(tuner)) {
    if (getTask(&MainTask()) != eTask_Idle) return;
  } else if (!fig_from_sub_scan() || getStep(&SubTask()) < 4) {
    return;
  }
  uint8_t cn = (fig[1] >> 7) & 1;
  if ((fig[1] >> 5) & 1) return;  // data service links
  const StationRecord& ens = EnsembleOf(tuner).hdr;
  uint8_t ecc = ens.Ecc;
  // The country is the top digit of the ensemble id: 0xD210 gives 13.
  uint8_t cid = uint8_t((ens.Eid >> 12) & 0xF);
  // Under ecc 0xE0 the country codes 1 and 13 are treated as one, so sets from ensembles with
  // either code carry the same cid.
  if (ecc == 0xE0 && cid == 1) cid = 13;
  int end = fig_end(fig, len);
  int pos = 2;
  while (pos < end) {
    if (pos + 2 > end) {
      ALOGE("FIG 0/6: linkage set cut short at %d of %d", pos, end);
      return;
    }
    // Bit 15 says an id list follows, 14 is la, 13 is sh, 12 is ils, and the low twelve bits are
    // the set number. So 0xE05A is a national set 0x05A with la and sh set and a list behind it.
    uint16_t w = uint16_t(fig[pos] << 8 | fig[pos + 1]);
    pos += 2;
    uint8_t ils = (w >> 12) & 1;
    // The record is reused from set to set. Resetting count and deadLink below keeps ids and marks
    // of an earlier set from passing for this one's.
    LinkSetRecord& rec = ils ? g_international : g_national;
    rec.availCount = 5;
    rec.cid = cid;
    rec.ecc = ecc;
    rec.lsn = w & 0xFFF;
    rec.sh = (w >> 13) & 1;
    rec.cn = cn;
    rec.la = (w >> 14) & 1;
    rec.ils = ils;
    rec.deadLink = 0;
    rec.count = 0;
    if (!(w >> 15)) {
      if (cn == 0) ALOGI("Delete LinkTable: %d", rec.lsn);
      // lsn_wanted comes first in the condition, so the main tuner lists the number even when a
      // zero cid or ecc prevents the store.
      if (lsn_wanted(tuner, rec.lsn) && rec.cid != 0 && rec.ecc != 0) StoreLinkSet(rec, 0, ils);
      continue;
    }
    if (pos + 1 > end) {
      ALOGE("FIG 0/6: id list cut short at %d of %d", pos, end);
      return;
    }
    // Bits 5 and 6 tell the kind of id and the low four bits the number of ids. 0x23 is kind 1
    // with three ids, which take 6 bytes in a national set and 9 in an international one. The
    // count can reach 15, so rec.ids needs that much room.
    uint8_t usage = fig[pos++];
    uint8_t idlq = (usage >> 5) & 3;
    int n = usage & 0x0F;
    int width = ils ? 3 : 2;
    if (pos + n * width > end) {
      ALOGE("FIG 0/6: %d ids run past the end (%d of %d)", n, pos, end);
      return;
    }
    if (idlq >= 2) {
      // The unused list is still stepped over; otherwise its ids would be read as the next set's
      // word.
      pos += n * width;
      continue;
    }
    rec.idlq = idlq;
    for (int i = 0; i < n; i++, pos += width) {
      if (ils) {
        // International ids bring their own ecc in front of the two id bytes. National ones have
        // none and take the ensemble's.
        rec.ids[i].ecc = fig[pos];
        rec.ids[i].id = uint32_t(fig[pos + 1] << 8 | fig[pos + 2]);
      } else {
        rec.ids[i].ecc = ecc;
        rec.ids[i].id = uint32_t(fig[pos] << 8 | fig[pos + 1]);
      }
    }
    rec.count = uint8_t(n);
    // Keeps a copy of the latest national list of kind 0 with cn 0, because rec is overwritten by
    // the next national set. The dead link check below needs it.
    if (!ils && idlq == 0 && cn == 0) g_kept = rec;
    // An empty list of kind 1 with cn 1 means the FM link is gone, but it names no service. If
    // cid, ecc and set number match the kept list, its first id stands in: usage byte 0x20 for set
    // 0x05A is stored as a dead link with the first id kept for 0x05A.
    if (idlq == 1 && cn == 1 && rec.count == 0 && g_kept.count > 0 && rec.cid == g_kept.cid &&
        rec.ecc == g_kept.ecc && rec.lsn == g_kept.lsn) {
      ALOGI("Get FM Dead Link");
      rec.deadLink = 1;
      rec.count = 1;
      rec.ids[0] = g_kept.ids[0];
    }
    if (lsn_wanted(tuner, rec.lsn)) StoreLinkSet(rec, 1, ils);
  }
}

// ---- announcements ----

namespace {

// The support and switching tables: filled by the FIG parsers on the link
// thread, cleared by Announcement_Init on the task thread.
std::recursive_mutex g_ann_mu;
// supportCount in the announcement state is both the number of entries searched and the next slot
// to fill, so the table and that counter must change together under the lock.
AnnSupport g_support[kAnnSupportEntries];
// Raw entries of four bytes: the cluster id, two bytes of type flags, and the sub-channel in the
// low six bits of the last.
uint8_t g_switch[kAnnSwitchEntries][4];
int g_switch_count = 0;

int find_support(uint16_t sid) {
  int n = Announcement().supportCount.load();
  for (int i = 0; i < n && i < kAnnSupportEntries; i++)
    if (g_support[i].sid == sid) return i;
  return -1;
}

// Compared at full width, so a longer current Sid such as 0x1D210 does not pass for 0xD210.
bool is_current(uint16_t sid) { return uint32_t(CurrentStation().get().Sid) == sid; }

void ann_error(const AnnouncementState& a, int subch) {
  ALOGE("Announcement err - Invaild Freq[%d] Eid[%x] SID[%x] SubCH_ID [%x]", int(a.freq.load()), a.eid.load(),
        g_support[a.supportIndex.load() % kAnnSupportEntries].sid, subch);
}

}  // namespace

AnnSupport* AnnSupportTable() { return g_support; }
// The index is checked against the table's size, not the number of entries last received.
const uint8_t* AnnSwitchEntry(int i) { return i >= 0 && i < kAnnSwitchEntries ? g_switch[i] : nullptr; }
int AnnSwitchCount() {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  return g_switch_count;
}

void DAB_ResetFigState() {
  // Done before g_ann_mu is taken; DAB_ClearLsn locks and releases its own mutex, so the two are
  // never held together here.
  for (uint8_t tuner : {1, 2}) DAB_ClearLsn(tuner);
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  memset(g_support, 0, sizeof g_support);
  memset(g_switch, 0, sizeof g_switch);
  g_switch_count = 0;
  g_national = g_international = g_kept = LinkSetRecord();
}

// Must run after the current station has been set, as it ties the announcement state to that
// station's frequency and ensemble. DAB_ParseAnnouncementFig drops FIGs as long as the two
// disagree.
void Announcement_Init() {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  AnnouncementState& a = Announcement();
  a.supportCount = 0;
  a.activeCluster = 0;
  a.signalledType = 0;
  a.subchId = 0;
  a.clusterCount = 0;
  a.supportIndex = 0;
  a.switched = 0;
  a.cancelMask = 0;
  a.typePlayed = 0;
  a.audio = 0;
  memset(a.clusterIds, 0, sizeof a.clusterIds);
  memset(a.label, 0, sizeof a.label);
  memset(g_support, 0, sizeof g_support);
  // DAB_ParseFig0_19 acts on no switching entry until this is back to 0, so signalling right after
  // a tune is not taken up.
  Timers().annWait = 2;
  const StationRecord cur = CurrentStation().get();
  a.freq = uint32_t(cur.Freq);
  a.eid = cur.Eid;
  ALOGD(" Announcement_Init [%d][%d]\r\n", int(a.freq.load()), int(a.eid.load()));
}

void DAB_FigHandler(uint8_t tuner, const uint8_t* fig, int len) {
  if (!fig || len < 2) return;
  // The low five bits of the second byte select the parser: 0x12 is 18. Other extensions are
  // ignored.
  int ext = fig[1] & 0x1F;
  if (ext == 6)
    DAB_ParseFig0_6(tuner, fig, len);
  else if (ext == 18 || ext == 19)
    DAB_ParseAnnouncementFig(tuner, fig, len, ext);
}

void DAB_ParseAnnouncementFig(uint8_t tuner, const uint8_t* fig, int len, int ext) {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  if (!fig || len < 2) return;
  bool main = is_main(tuner);
  if (main) {
    if (getTask(&MainTask()) != eTask_Idle) return;
  } else if (!fig_from_sub_scan() || getStep(&SubTask()) != 4) {
    return;
  }
  // For a length field of 8, fully received, fig_end gives 9 and 7 data bytes remain after the two
  // leading ones.
  int dataLen = fig_end(fig, len) - 2;  // the FIG length less its header byte
  if (dataLen <= 0) return;
  AnnouncementState& a = Announcement();
  if (!main) {
    // The other tuner adds support entries only, and only while it scans the frequency the
    // announcements belong to. It never starts or ends an announcement.
    if (ext == 18 && int32_t(a.freq.load()) == SubEnsemble().hdr.Freq) DAB_ParseFig0_18(tuner, fig + 2, dataLen);
    return;
  }
  const StationRecord cur = CurrentStation().get();
  if (int32_t(a.freq.load()) != cur.Freq || a.eid.load() != cur.Eid) return;
  if (ext == 18)
    DAB_ParseFig0_18(tuner, fig + 2, dataLen);
  else
    DAB_ParseFig0_19(tuner, fig + 2, dataLen);
}

// Writes the support flags to the database row for either tuner, then, for the main one, to the
// current station as well.
void DAB_SetAnnouncementSupport(uint8_t tuner, uint16_t sid, uint16_t asu) {
  bool main = is_main(tuner);
  StationRecord row;
  // Only the key fields and Asu are filled in; the rest of the row handed to SetAsu stays cleared.
  ClearStation(&row);
  if (main) {
    const StationRecord cur = CurrentStation().get();
    row.Freq = cur.Freq;
    row.Eid = cur.Eid;
  } else {
    row.Freq = SubEnsemble().hdr.Freq;
    row.Eid = SubEnsemble().hdr.Eid;
  }
  row.Sid = sid;
  row.Asu = asu;
  SetAsu(row);
  if (!main) return;
  // Compared and changed in one step: a service chosen meanwhile keeps its own.
  bool changed = CurrentStation().edit([&](StationRecord& cur) {
    // An equal value counts as no change, so a FIG that repeats the same flags does not post a new
    // event each time.
    if (uint32_t(cur.Sid) != sid || cur.Asu == asu) return false;
    cur.Asu = asu;
    return true;
  });
  if (changed) {
    const StationRecord cur = CurrentStation().get();
    postAppEvent(APP_OPCODE_SERVICE_INFO, &cur);
  }
}

// An entry is a service id, its support flags, a count byte and up to seven cluster ids. D2 10 00
// 06 02 01 05 is service 0xD210 with flags 0x0006 and clusters 1 and 5, and moves off on by 7.
void DAB_ParseFig0_18(uint8_t tuner, const uint8_t* d, int dataLen) {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  AnnouncementState& a = Announcement();
  bool main = is_main(tuner);
  int off = 0;
  while (off < dataLen) {
    if (off + 5 > dataLen) {
      ALOGE("FIG 0/18: entry cut short at %d of %d", off, dataLen);
      return;
    }
    uint16_t sid = uint16_t(d[off] << 8 | d[off + 1]);
    uint16_t asu = uint16_t(d[off + 2] << 8 | d[off + 3]);
    uint8_t cb = d[off + 4];
    int n = cb & 7;
    if (off + 5 + n > dataLen) {
      ALOGE("FIG 0/18: %d clusters run past the end (%d of %d)", n, off, dataLen);
      return;
    }
    const uint8_t* cl = d + off + 5;
    int idx = find_support(sid);
    if (idx >= 0) {
      AnnSupport& e = g_support[idx];
      // A saved entry holds a cluster learnt from live switching in DAB_ParseFig0_19. A FIG whose
      // low three flags are all clear would wipe it, so the entry is left alone; one with any of
      // them set replaces it.
      if (!(e.saved && (asu & 7) == 0)) {
        e.asu = asu;
        e.count = cb;
        memset(e.cluster, 0, sizeof e.cluster);
        memcpy(e.cluster, cl, size_t(n));
      }
      if (main && is_current(sid)) {
        a.supportIndex = uint8_t(idx);
        int cc = e.count & 7;
        for (int i = 0; i < 7; i++) a.clusterIds[i] = e.cluster[i];
        // Without clusters the count becomes 1 and the first id is 0, which DAB_ParseFig0_19 takes
        // as a match for any cluster.
        a.clusterCount = uint8_t(cc == 0 ? 1 : cc);
      }
      DAB_SetAnnouncementSupport(tuner, sid, e.asu);
    } else {
      idx = a.supportCount.load() % kAnnSupportEntries;
      AnnSupport& e = g_support[idx];
      // Clears the saved mark too, so a reused slot does not protect the cluster of its former
      // service.
      memset(&e, 0, sizeof e);
      e.sid = sid;
      e.asu = asu;
      e.count = cb;
      memcpy(e.cluster, cl, size_t(n));
      DAB_SetAnnouncementSupport(tuner, sid, asu);
      if (main)
        ALOGD("Announcement Ann_Support[%d].b.Sid %x ASU %x CID:[%x][%x][%x][%x][%x][%x][%x]\r\n", idx, sid, asu,
              e.cluster[0], e.cluster[1], e.cluster[2], e.cluster[3], e.cluster[4], e.cluster[5], e.cluster[6]);
      else
        ALOGD("Announcement Sub Ann_Support[%d].b.Sid %x ASU %x CID:%x\r\n", idx, sid, asu, e.cluster[0]);
      if (main && is_current(sid)) {
        for (int i = 0; i < 7; i++) a.clusterIds[i] = e.cluster[i];
        // Here a count of 0 is kept, which sends DAB_ParseFig0_19 into its branch for a service
        // with no known clusters.
        a.clusterCount = uint8_t(n);
        if (n > 0) a.supportIndex = uint8_t(idx);
      }
      a.supportCount = uint8_t((idx + 1) % kAnnSupportEntries);
    }
    off += 5 + n;
  }
}

// Copies the entries to g_switch first, since DAB_UpdateAnnouncementState reads them by index,
// then takes each through the numbered steps. A step that uses continue ends the work on that
// entry only.
void DAB_ParseFig0_19(uint8_t /*tuner*/, const uint8_t* d, int dataLen) {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  AnnouncementState& a = Announcement();
  Counters& t = Timers();
  // Bytes short of a full entry are ignored: 10 bytes give two entries.
  int n = dataLen / 4;
  if (n > kAnnSwitchEntries) n = kAnnSwitchEntries;
  for (int k = 0; k < n; k++) memcpy(g_switch[k], d + 4 * k, 4);
  g_switch_count = n;
  for (int k = 0; k < n; k++) {
    const uint8_t* e = g_switch[k];
    uint8_t cl = e[0];
    uint8_t low = e[2];
    uint8_t flags = low & 7;
    int sub = e[3] & 0x3F;
    // 1. log a change of the current clusters' switching
    for (int i = 0; i < a.clusterCount.load() && i < 7; i++) {
      if (a.clusterIds[i] != cl || low == a.prevSwitchLow.load()) continue;
      ALOGD("Announcement [%d] pervFlag[%x] Ann_Switch[%x][%x][%x][%x]", a.switched.load(), a.prevSwitchLow.load(), cl,
            e[1], e[2], e[3]);
      a.prevSwitchLow = low;
    }
    // 2. a cancelled announcement stays cancelled while it is signalled
    uint8_t mask = a.cancelMask.load();
    if (mask && cl == a.activeCluster.load()) {
      // All cancelled flags must still be signalled and annTimer must be running. Setting the
      // timer back to 10 keeps the cancel alive; once either fails, the mask is dropped and this
      // same entry goes on through the steps below.
      if ((low & mask) == mask && t.annTimer.load() != 0) {
        t.annTimer = 10;
        continue;
      }
      ALOGD("Announcement cancel TA end [%x] Timeout[%d]", low & mask, t.annTimer.load());
      a.cancelMask = 0;
    }
    // 3. held off after a tune or a cancel
    if (t.annWait.load() != 0) continue;
    // 4. alarm cluster
    if (cl == 0xFF) {
      // Handled before the enabled check, so an alarm is followed even with announcements turned
      // off. It starts only if the database has a label for the sub-channel.
      if (low & 1) {
        StationRecord r;
        if (GetAnnLabel(int(a.freq.load()), a.eid.load(), sub, &r)) {
          a.activeCluster = 0xFF;
          DAB_UpdateAnnouncementState(k);
        } else {
          ann_error(a, sub);
        }
      } else if (a.activeCluster.load() == 0xFF && a.signalledType.load() == 1 && a.switched.load() == 1) {
        a.signalledType = 0;
      }
    }
    // 5. the current service's clusters
    if (!a.enabled.load() || a.supportCount.load() == 0) continue;
    AnnSupport& s = g_support[a.supportIndex.load() % kAnnSupportEntries];
    StationRecord svc, ann;
    if (!GetStationByService(int(a.freq.load()), a.eid.load(), s.sid, &svc) ||
        !GetAnnLabel(int(a.freq.load()), a.eid.load(), sub, &ann)) {
      ann_error(a, sub);
      continue;
    }
    int cc = a.clusterCount.load();
    if (cc > 0) {
      for (int i = 0; i < cc && i < 7; i++) {
        uint16_t c = a.clusterIds[i];
        // A stored id of 0 stands for an unknown cluster and matches whatever is signalled.
        if (c != cl && c != 0) continue;
        if (a.signalledType.load() == 0) {
          // The service declares none of the three flags, yet one is being signalled: the cluster
          // is learnt and marked saved so that the next FIG 0/18 does not erase it.
          if ((s.asu & 7) == 0) {
            if (flags == 0) continue;
            if (!s.saved) {
              s.cluster[0] = cl;
              // Sets the cluster count in the low three bits to 1 and keeps the upper five: 0x0A
              // becomes 0x09.
              s.count = uint8_t((s.count & ~7) | 1);
              s.saved = 1;
              ALOGD("Announcement [0]!!!!! save Last Cluster ID  ASU_Idx %d Last_CID %d \r\n ",
                    a.supportIndex.load(), 1);
            }
            if (!a.switched.load()) {
              a.activeCluster = cl;
              DAB_UpdateAnnouncementState(k);
            }
          } else if (flags != 0 && !a.switched.load()) {
            a.activeCluster = cl;
            DAB_UpdateAnnouncementState(k);
          }
        } else if (a.subchId.load() == sub && a.activeCluster.load() == cl) {
          // Only the cluster and sub-channel that began the announcement may continue or end it;
          // others are passed over while signalledType is set.
          DAB_UpdateAnnouncementState(k);
          t.annTimer = 10;
        }
      }
    } else if (flags != 0) {
      if (low & 6) {
        // The current service has no known cluster but traffic or transport is signalled. If it
        // has a support entry, only the count is raised; if not, an entry is made up with both
        // flags and this cluster.
        uint16_t cur = uint16_t(CurrentStation().get().Sid);
        if (find_support(cur) >= 0) {
          a.clusterCount = 1;
          ALOGE("Announcement Set Cluster_Cnt=1");
        } else {
          int idx = a.supportCount.load() % kAnnSupportEntries;
          AnnSupport& f = g_support[idx];
          memset(&f, 0, sizeof f);
          f.sid = cur;
          f.asu = 0x0006;
          f.count = 1;
          f.cluster[0] = cl;
          a.supportCount = uint8_t((idx + 1) % kAnnSupportEntries);
          a.clusterCount = 1;
          a.clusterIds[0] = cl;
          ALOGE("Announcement Force Insert FIG0/18");
        }
      }
      if (!a.switched.load()) {
        a.activeCluster = cl;
        DAB_UpdateAnnouncementState(k);
      }
    }
  }
}

// Moves signalledType on from one switching entry: 0 is none, 1 alarm, 2 road traffic, 3
// transport, and 8 an alarm that arrived while 2 or 3 was switched. Callers set activeCluster
// beforehand, because the alarm flag counts only for that cluster.
void DAB_UpdateAnnouncementState(int entry) {
  std::lock_guard<std::recursive_mutex> lk(g_ann_mu);
  if (entry < 0 || entry >= kAnnSwitchEntries) return;
  AnnouncementState& a = Announcement();
  Counters& t = Timers();
  const uint8_t* e = g_switch[entry];
  uint8_t low = e[2];
  uint8_t sub = e[3] & 0x3F;
  if (MainTask().task.load() != eTask_Idle) MainTask().task = eTask_Idle;
  uint8_t type = a.signalledType.load();
  bool sw = a.switched.load() != 0;
  if (e[0] == a.activeCluster.load()) {
    if (low & 1) {
      uint8_t nt = type;
      if (type == 0 && !sw) {
        ALOGD("Announcement Alarm Start  \r\n");
        nt = 1;
      } else if (type == 8 && !sw) {
        nt = 1;
      } else if ((type == 2 || type == 3) && sw) {
        // The alarm waits while the running announcement is still switched, and subchId stays as
        // it is. Once switched is 0, the next entry with the flag turns 8 into 1 and takes over
        // the alarm's sub-channel.
        nt = 8;
      }
      if (nt == 1 && type != 1) a.subchId = sub;
      a.signalledType = nt;
      t.annTimer = 10;
      return;
    }
    if (type == 1) {
      // Returns at once, so another flag in the same entry can start its own announcement only
      // with the next entry.
      a.signalledType = 0;
      return;
    }
  }
  if (low & 2) {
    if (type == 0) {
      if (!sw) {
        ALOGD("Announcement Road_Traffic_Flash START \r\n");
        a.signalledType = 2;
        a.subchId = sub;
        t.annTimer = 10;
      }
      // Road traffic goes before transport: with both flags set and nothing running, type 2 starts
      // and this return keeps type 3 from replacing it. A running type 3 passes by and carries on.
      return;
    }
  } else if (type == 2) {
    ALOGD("Announcement Road_Traffic_Flash END \r\n");
    a.signalledType = 0;
    return;
  }
  if (low & 4) {
    if (type == 0 && !sw) {
      ALOGD("Announcement Transport_Flash START \r\n");
      a.signalledType = 3;
      a.subchId = sub;
      t.annTimer = 10;
    }
  } else if (type == 3) {
    ALOGD("Announcement Transport_Flash END \r\n");
    a.signalledType = 0;
  }
}

int DAB_LoadAnnouncementLabel(const StationRecord& st, int subchId) {
  AnnouncementState& a = Announcement();
  StationRecord r;
  if (GetAnnLabel(st.Freq, st.Eid, subchId, &r)) {
    memcpy(a.label, r.Complabel, sizeof a.label);
    return 1;
  }
  // The label is cleared on a failed lookup so that an earlier announcement's name is not shown
  // for this one.
  memset(a.label, 0, sizeof a.label);
  return 0;
}

}  // namespace dab

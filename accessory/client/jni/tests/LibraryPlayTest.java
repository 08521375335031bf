import com.brackmoor.tavo.jni.JXQIpodClientJNI;

// The bridge against the real daemon and a simulated phone offering 10,000
// tracks: plays are reported as done and the phone gets the ids and the
// index chosen, every name of the whole list comes back, a window past the
// list's end holds only the names there are, and a window anywhere in a long
// list plays the chosen track.
//   LibraryPlayTest <media-library plug-in>
public class LibraryPlayTest {
  static final int TRACKS = 10000;
  static final int JAZZ_TRACKS = (TRACKS + 2) / 3;
  static final int MAX_PLAY_ITEMS = 8000;

  static long rig;
  static long client;
  static int plays;

  public static void main(String[] args) throws Exception {
    System.loadLibrary("appledevclientjni");
    rig = LibraryDriver.start(args[0], TRACKS);
    LibraryDriver.check(rig != 0, "daemon, phone and library are up");
    client = JXQIpodClientJNI.jxq_ipod_connect(null);
    LibraryDriver.check(client != 0, "connected");
    try {
      LibraryDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_open_session_sync(client, 0), "session");
      plays = LibraryDriver.plays(rig);
      playItems();
      wholeList();
      shortWindow();
      windows();
      beyondOneMessage();
    } finally {
      JXQIpodClientJNI.jxq_ipod_close(client);
      LibraryDriver.stop(rig);
    }
    System.out.println("LibraryPlayTest passed");
    System.exit(0);
  }

  static long[] ids(int first, int count) {
    long[] ids = new long[count];
    for (int k = 0; k < count; k++) ids[k] = LibraryDriver.id(first + k);
    return ids;
  }

  // The phone's next play of items: the start index and exactly these ids.
  static void expectPlayed(long[] ids, int start, String what) {
    long[] p = LibraryDriver.played(rig, ++plays);
    LibraryDriver.check(p != null, what + ": the phone was asked to play");
    LibraryDriver.checkEq((long) start, p[0], what + ": start index");
    LibraryDriver.checkEq(ids.length, p.length - 1, what + ": ids sent");
    for (int k = 0; k < ids.length; k++)
      if (ids[k] != p[k + 1]) throw new AssertionError(what + ": id " + k);
  }

  static String[] items(int start, int count) {
    return LibraryDriver.take(JXQIpodClientJNI.jxq_ipod_media_lib_get_items(client, start, count));
  }

  static int play(int index) {
    return JXQIpodClientJNI.jxq_ipod_media_lib_play_current_selection(client, index);
  }

  static void selectTracks(boolean jazz) {
    JXQIpodClientJNI.jxq_ipod_media_lib_reset_selection(client,
        JXQIpodClientJNI.JXQIPOD_HIERARCHY_AUDIO_get());
    if (jazz) {
      JXQIpodClientJNI.jxq_ipod_media_lib_select_category(client,
          JXQIpodClientJNI.JXQIPOD_CATEGORY_GENRE_get());
      LibraryDriver.checkEq(2, JXQIpodClientJNI.jxq_ipod_media_lib_get_items_count(client),
          "genres");
      LibraryDriver.checkEq("Jazz & Blues", items(0, 2)[0], "first genre");
      LibraryDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_media_lib_select_item(client, 0),
          "genre chosen");
    }
    JXQIpodClientJNI.jxq_ipod_media_lib_select_category(client,
        JXQIpodClientJNI.JXQIPOD_CATEGORY_TRACK_get());
    LibraryDriver.checkEq(jazz ? JAZZ_TRACKS : TRACKS,
        JXQIpodClientJNI.jxq_ipod_media_lib_get_items_count(client), "tracks");
  }

  // Plays of a list of ids answer 1 (the daemon's reply is what the library reads).
  static void playItems() {
    long[] chosen = ids(100, 3);
    long uids = LibraryDriver.longs(chosen);
    try {
      LibraryDriver.checkEq(1, JXQIpodClientJNI.jxq_play_items_sync(client, uids, 3, 2),
          "jxq_play_items_sync");
      expectPlayed(chosen, 2, "jxq_play_items_sync");
      LibraryDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_media_lib_play_items(client, uids, 3, 0),
          "jxq_ipod_media_lib_play_items");
      expectPlayed(chosen, 0, "jxq_ipod_media_lib_play_items");
    } finally {
      LibraryDriver.release(uids);
    }
  }

  // All 10,000 names, each right.
  static void wholeList() {
    selectTracks(false);
    String[] names = items(0, TRACKS);
    LibraryDriver.checkEq(TRACKS, names.length, "names");
    for (int i = 0; i < TRACKS; i++)
      LibraryDriver.checkEq(LibraryDriver.title(i), names[i], "name " + i);
  }

  // Five names asked for from the second-last on: the answer holds the two
  // there are, and its length says so.
  static void shortWindow() {
    selectTracks(false);
    String[] names = LibraryDriver.take(
        JXQIpodClientJNI.jxq_ipod_get_items_current_category_sync(client, TRACKS - 2, 5));
    LibraryDriver.checkEq(2, names.length, "names past the end");
    LibraryDriver.checkEq(LibraryDriver.title(TRACKS - 2), names[0], "second-last name");
    LibraryDriver.checkEq(LibraryDriver.title(TRACKS - 1), names[1], "last name");
  }

  // A window of 30 from 20 on: the chosen track plays, with the TRACK
  // category on top and then with a track of the window on top.
  static void windows() {
    for (boolean jazz : new boolean[] {false, true}) {
      String what = jazz ? "jazz window" : "window";
      selectTracks(jazz);
      String[] names = items(20, 30);
      long[] window = new long[30];
      for (int k = 0; k < 30; k++) {
        int track = jazz ? LibraryDriver.jazzTrack(20 + k) : 20 + k;
        LibraryDriver.checkEq(LibraryDriver.title(track), names[k], what + " name " + k);
        window[k] = LibraryDriver.id(track);
      }
      for (int index : new int[] {25, 49}) {
        LibraryDriver.checkEq(1, play(index), what + " play " + index);
        expectPlayed(window, index - 20, what + " play " + index);
      }
    }
  }

  // Track 9,000 of 10,000: the 8,000 ids around it, started on it.
  static void beyondOneMessage() {
    selectTracks(false);
    items(0, TRACKS);
    LibraryDriver.checkEq(1, play(9000), "play 9000");
    expectPlayed(ids(TRACKS - MAX_PLAY_ITEMS, MAX_PLAY_ITEMS), 9000 - (TRACKS - MAX_PLAY_ITEMS),
        "play 9000");
  }
}

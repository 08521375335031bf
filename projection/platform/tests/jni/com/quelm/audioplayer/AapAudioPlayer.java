package com.quelm.audioplayer;

import java.io.ByteArrayOutputStream;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Deque;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// Test double of the application's audio player: records every call, the
// bytes pushed and the calling thread, and answers with scripted results.
public class AapAudioPlayer {
  public static final List<AapAudioPlayer> instances = Collections.synchronizedList(new ArrayList<>());
  private static final Map<String, Deque<Integer>> script = new HashMap<>();

  // Pushes may wait in the player, as in a full audio track, until its
  // deinit; all three guarded by held.
  public static final Object held = new Object();
  public static boolean holdPushes;
  public static int pushesWaiting;
  private boolean deinited;

  public final List<String> calls = Collections.synchronizedList(new ArrayList<>());
  public final List<String> threads = Collections.synchronizedList(new ArrayList<>());
  private final ByteArrayOutputStream data = new ByteArrayOutputStream();
  public volatile AapAudioConfig lastConfig;

  public AapAudioPlayer() {
    instances.add(this);
  }

  // The next calls of method answer these results, then 0 again.
  public static void script(String method, int... results) {
    synchronized (script) {
      Deque<Integer> d = script.computeIfAbsent(method, k -> new ArrayDeque<>());
      for (int r : results) d.add(r);
    }
  }

  public static void reset() {
    synchronized (script) {
      script.clear();
    }
    for (AapAudioPlayer p : instances) {
      p.calls.clear();
      p.threads.clear();
      synchronized (p.data) {
        p.data.reset();
      }
    }
  }

  public byte[] bytes() {
    synchronized (data) {
      return data.toByteArray();
    }
  }

  private int answer(String method) {
    calls.add(method);
    threads.add(Thread.currentThread().getName());
    synchronized (script) {
      Deque<Integer> d = script.get(method);
      return d == null || d.isEmpty() ? 0 : d.poll();
    }
  }

  public int audioPlayerInit(AapAudioConfig config) {
    lastConfig = config;
    synchronized (held) {
      deinited = false;
    }
    return answer("audioPlayerInit");
  }

  public int audioPlayerProcessData(byte[] audio, int length) {
    synchronized (data) {
      data.write(audio, 0, length);
    }
    synchronized (held) {
      if (holdPushes) {
        pushesWaiting++;
        held.notifyAll();
        while (!deinited) {
          try {
            held.wait();
          } catch (InterruptedException e) {
            break;
          }
        }
        pushesWaiting--;
      }
    }
    return answer("audioPlayerProcessData");
  }

  public int audioPlayerPlay() {
    return answer("audioPlayerPlay");
  }

  public int audioPlayerPause() {
    return answer("audioPlayerPause");
  }

  public int audioPlayerStop() {
    return answer("audioPlayerStop");
  }

  public int audioPlayerDeinit() {
    synchronized (held) {
      deinited = true;
      held.notifyAll();
    }
    return answer("audioPlayerDeinit");
  }
}

// Loads a JNI library for the benchmark from an application class, as the
// application would (so the library's load hook finds the player classes).
public class BenchLoader {
  public static void load(String name) {
    System.loadLibrary(name);
  }
}

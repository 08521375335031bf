package android.view;

// Test double of the platform surface: its window's id, or 0 before the
// first native window was made for it.
public class Surface {
  public int mNativeObject;
  public Surface() {}
  public Surface(int windowId) { mNativeObject = windowId; }
}

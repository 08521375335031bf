package com.quelm.aapsdk;

import android.view.Surface;
import com.quelm.aapsdk.device.AapDevice;
import com.quelm.aapsdk.input.AapTouchPadSensitivity;
import com.quelm.aapsdk.vec.AapVecInfo;

// Variant lacking mSessionHandle.
public class AapIface {
  static { System.loadLibrary("projjni"); }

  public long mSessionID;

  public native int aapCreateSession(String configFile, IAapCallbacks callbacks, AapWifiInfo wifi);
  public native int aapStartSession(long id, AapDevice device, boolean sessionByte, boolean autoVideoStart, boolean probeOnly);
  public native int aapStopSession(long id);
  public native int aapDestroySession(long id, long context);
  public native int aapSendTouchInput(long id, int devType, int[] x, int[] y, int[] pointerIds, int action, int actionIndex);
  public native int aapSendKeyNormal(long id, int keyCode, boolean pressed, int metaState);
  public native int aapSendKeyLongPress(long id, int keyCode, int value);
  public native int aapSendKeyRelative(long id, int keyCode, int delta);
  public native int aapSendKeyAbsolute(long id, int keyCode, int value);
  public native int registerSurface(long id, Surface surface);
  public native int aapsendStreamFocus(long id, int stream, int state, boolean unsolicited);
  public native int aapAudioSetup(long id, int stream, boolean ready);
  public native int aapSendLocationData(long id, long ts, long lat, long lon, boolean f1, int v1, boolean f2, int v2, boolean f3, int v3, boolean f4, int v4);
  public native int aapSendCompassData(long id, boolean a, int b, boolean c, int d, boolean e, int f);
  public native int aapSendSpeedData(long id, int speed, boolean a, boolean b, boolean c, int d);
  public native int aapSendRpmData(long id, int rpm);
  public native int aapSendOdometerData(long id, int total, boolean f, int trip);
  public native int aapSendFuelData(long id, boolean a, int b, boolean c, boolean d, boolean e, int f);
  public native int aapSendParkingBrakeData(long id, boolean engaged);
  public native int aapSendGearData(long id, int gear);
  public native int aapSendNightData(long id, boolean night);
  public native int aapSendEnvironmentData(long id, boolean a, int b, boolean c, int d, boolean e, int f);
  public native int aapSendHvacData(long id, boolean a, int b, boolean c, int d);
  public native int aapSendDrivingStatus(long id, int status);
  public native int aapSendDeadReckData(long id, boolean f, int angle, int[] wheelSpeeds);
  public native int aapSendPassengerData(long id, boolean present);
  public native int aapSendDoorData(long id, boolean a, boolean b, boolean[] doors, boolean c, boolean d);
  public native int aapSendLightData(long id, boolean a, int b, boolean c, boolean d, boolean e, int f);
  public native int aapSendTirePressureData(long id, int[] pressures);
  public native int aapSendAcclerometerData(long id, boolean a, int b, boolean c, int d, boolean e, int f);
  public native int aapSendGyroScopeData(long id, boolean a, int b, boolean c, int d, boolean e, int f);
  public native int aapSendGpsData(long id, int first, boolean f, int count, int[] a1, int[] a2, boolean[] used, int[] a3, int[] a4);
  public native int aapSendTollCardData(long id, boolean v);
  public native int aapSendSensorErrData(long id, int errorType, int sensorType);
  public native int aapSendMediaPath(long id, int action, String path);
  public native int aapSendPhoneAction(long id, int action, String callerId, String callerNumber);
  public native int aapSendBtReadyToPair(long id, boolean ready);
  public native int aapSendBtAuthenticationData(long id, String data, int pairingType);
  public native int aapsetCertificateVerificationTime(long id, int seconds);
  public native int aapUpdateTouchPadSensitivity(long id, AapTouchPadSensitivity sensitivity);
  public native int aapSendVECdata(long id, byte[] data, int length);
  public native int aapsendAAPSupportedDeviceList(long id, int count, AapDevice[] devices, boolean unsolicited, boolean second);
  public native int aapsendReadyToSwitch(long id, int status);
  public native int aapSendCallAvailabilityStatus(long id, boolean available);
  public native int aapGetSDKVersion(AapVersionInfo info);
  public native int aapGetAttributes();
  public native int aapSetAttributes(long id, String make, String model, String vehicleId, String year, String displayName,
      String swBuild, String swVersion, int driverPosition, int[] pairingMethods, String btMac, int[] sensorTypes,
      int[] fuelTypes, int[] connectorTypes, int sessionConfig, int sensorService, int viewingDistance,
      boolean vecFlag, AapVecInfo vec);
  public native int aapSetExtendedAttributes(long id, AapExtAttributes attributes);
}

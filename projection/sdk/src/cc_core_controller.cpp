// The core controller: one link's receiver core and the adapters around it.
#include <aap/cc_core_controller.h>
#include <hu/clock.h>
#include <omra_osal.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sdk_clock.h"
#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {

constexpr const char* kTag = "CC_IFACE";
constexpr uint32_t kModule = 4;
#define CLOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)

// Callers get these beside a plain -1, so a failure is a nonzero result and not just a negative
// one.
constexpr int kInvalidParams = 0x101;
constexpr int kNoMemory = 0x103;
constexpr int kInvalidSession = 0x108;
constexpr uint32_t kWifiDevice = 2;

// Never returns null, so a setting left out reaches the controller as an empty string, with a
// warning in the log. The warning goes through "%s" so that it is not read as a format itself.
const char* text_or_empty(const char* value, const char* warning) {
  if (value == nullptr) {
    CLOG(2, "%s", warning);
    return "";
  }
  return value;
}

// Passed to aap_list_dinit() to release each element. free() matches the malloc() in
// cc_send_aap_supported_dev_list(), so nodes made in another way must not enter the list.
void free_node(void** slot) {
  free(*slot);
  *slot = nullptr;
}

// For fixed arrays that may be full to the last byte: the text ends at the first zero or at size,
// whichever comes first.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// Both semaphores start at 0, and each has a flag that tells whether it exists. A failed creation
// is only logged, and the object is still built; the posts and destroys look at the flag before
// they touch the semaphore.
CoreController::CoreController(AAPConfigurations* configuration,
                               const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mConfiguration(configuration), mReceiver(receiver) {
  if (omra_osal_semaphore_create(&mByeByeSem, 0, 0) != OMRA_SUCCESS)
    CLOG(1, "Couldn't create BYE BYE semaphore\n");
  else
    mByeByeSemCreated = true;
  if (omra_osal_semaphore_create(&mPingSem, 0, 0) != OMRA_SUCCESS)
    CLOG(1, "Couldn't create Ping semaphore\n");
  else
    mPingSemCreated = true;
}

// Ends the ping thread and releases the semaphores, the device list and the shared references. The
// sinks, the audio source, the navigation endpoint and the Wi-Fi object are deleted in
// cc_destroy(), which therefore has to run before this.
CoreController::~CoreController() {
  // The ping thread must not outlive the object it runs on.
  mStopPing.store(true);
  {
    proj::Autolock l(mPingLock);
    mPingThreadDisabled = true;
    if (mPingSemCreated) omra_osal_semaphore_post(&mPingSem);
  }
  // Comes after the locked block and before the semaphores go, as run() may be waiting on mPingSem
  // up to this point.
  join();
  if (mPingSemCreated) omra_osal_semaphore_destroy(&mPingSem);
  mPingSemCreated = false;
  if (mByeByeSemCreated) omra_osal_semaphore_destroy(&mByeByeSem);
  mByeByeSemCreated = false;
  freeDeviceList();
  mCallbacksObj.reset();
  mNavCallbacksObj.reset();
  mReceiver.reset();
}

// Reads and checks the video settings for cc_init(), which refuses to go on without them. Values
// are checked in locals first and stored at the end, so a refused setup leaves those of an earlier
// good one untouched. Accepted are 30 or 60 frames, resolutions and codecs from 1 to 3, and a
// display with neither side 0.
int CoreController::cc_videosink_setup(bool focus_on_setup) {
  if (mConfiguration == nullptr) {
    CLOG(1, "AAPConfigurations class obj is NULL\n");
    return -1;
  }
  const uint32_t fps = mConfiguration->aap_config_get_video_fps();
  if (fps != 30 && fps != 60) {
    CLOG(1, "Wrong FPS value set %d.\n", static_cast<int>(fps));
    return kInvalidParams;
  }
  uint32_t count = 0;
  AAP_VideoRes* res = nullptr;
  mConfiguration->aap_config_get_video_resolutions(&count, &res);
  // The upper bound matters beyond this check: mNumResolutions later drives the loop in cc_init()
  // that fills an array of AAP_MAX_VIDEO_RES entries.
  if (res == nullptr || count < 1 || count > AAP_MAX_VIDEO_RES) {
    CLOG(1, "Number of video resolution is wrong %u\n", count);
    return kInvalidParams;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (res[i].resolution < 1 || res[i].resolution > 3) {
      CLOG(1, "Set video resolution is wrong %d\n", static_cast<int>(res[i].resolution));
      return kInvalidParams;
    }
  }
  const uint32_t codec = mConfiguration->aap_config_get_video_codec();
  if (codec < 1 || codec > 3) {
    CLOG(1, "Set video codec type is wrong %d\n", static_cast<int>(codec));
    return kInvalidParams;
  }
  uint32_t width = 0, height = 0, depth = 0, par = 0;
  mConfiguration->aap_config_get_display_parameters(&width, &height, &depth, &par);
  if (width == 0 || height == 0) {
    CLOG(1, "Either set display width %u or height %u is wrong\n", width, height);
    return kInvalidParams;
  }
  mFps = fps;
  mNumResolutions = count;
  memcpy(mResolutions, res, count * sizeof(AAP_VideoRes));
  mCodec = codec;
  mDisplayWidth = width;
  mDisplayHeight = height;
  mDecoderAdditionalDepth = depth;
  mPixelAspectRatio = par;
  mFocusOnVideoSetup = focus_on_setup;
  mVideoSetupDone = true;
  CLOG(3, "Video sink setup is successful\n");
  return 0;
}

// Builds the session in a fixed order: receiver and queue limit, device list, controller identity
// and credentials, video, microphone, the two audio sinks, then navigation and Wi-Fi.
// cc_videosink_setup() must have succeeded before. A failing step goes through fail(), which takes
// down what was built so far; only a failed Wi-Fi setup lets the session go on.
int CoreController::cc_init(CcIfaceControllerCb* controller_cb, CcIfaceVideoSinkCb* video_cb,
                            CcIfaceAudioSinkCb* audio_cb, void* user_data, uint64_t native_window,
                            AAP_ConfigParams* threads, AAP_WifiInfo* wifi,
                            AAP_DeviceInfo* current_device) {
  // cc_destroy() tests what exists, so it can be called at whatever stage the setup had reached.
  // It takes mDeviceLock, so fail() must not be called with that lock held. It also destroys the
  // bye-bye semaphore, which the constructor made and cc_init() does not make again.
  auto fail = [this](const char* message, int result = -1) {
    CLOG(1, "%s", message);
    cc_destroy();
    return result;
  };
  if (current_device) mCurrentDevice = *current_device;
  mVideoCb = video_cb;
  mAudioCb = audio_cb;
  mUserData = user_data;
  if (!mVideoSetupDone) return fail("Video setup is not done yet\n");
  if (controller_cb == nullptr) return fail("Iface didn't register callback for IController\n");
  mControllerCb = controller_cb;
  // The adapter keeps a plain pointer back to this controller and reaches the ping lock, the flags
  // and the bye-bye semaphore through it. The receiver must therefore have stopped calling before
  // this object goes.
  mCallbacksObj = proj::shared_ptr<proj::IControllerCallbacks>(
      new (std::nothrow) ControllerCallbacks(controller_cb, this));
  if (!mCallbacksObj) return fail("ControllerCallbacks object creation failed\n");
  if (!mReceiver) return fail("projection receiver object is NULL\n");
  mReceiver->init(mCallbacksObj);
  static_assert(AAP_DEFAULT_OUTGOING_QUEUE_LIMIT == proj::kDefaultOutgoingQueueLimit,
                "one default bound for the session and the receiver");
  const uint32_t queueLimit = mConfiguration ? mConfiguration->aap_config_get_outgoing_queue_limit()
                                             : AAP_DEFAULT_OUTGOING_QUEUE_LIMIT;
  mReceiver->channelManager().setOutgoingQueueLimit(queueLimit);
  CLOG(3, "Outgoing queue limit %u bytes\n", queueLimit);

  bool listed = true;
  {
    std::lock_guard<std::mutex> l(mDeviceLock);
    if (mDevices == nullptr && aap_list_init(&mDevices) != 0) {
      mDevices = nullptr;
      listed = false;
    }
    // The first device added gets ID 1, which leaves 0 free for no device. The old switch target
    // is cleared along with the counter, since its ID belonged to the former numbering.
    mDeviceIdCounter = 0;
    mListWasFinal = false;
    mSelectedDevice = CcDeviceNode{};
  }
  // Undone outside the list's lock, which the undoing takes.
  if (!listed) return fail("Failed to initialize the device info list\n");

  proj::Controller& c = mReceiver->controller();
  c.vehicleMake = text_or_empty(mConfiguration ? mConfiguration->aap_config_get_vehcile_make() : nullptr,
                                "Vehicle make is NULL, so sending empty string\n");
  c.vehicleModel = text_or_empty(mConfiguration ? mConfiguration->aap_config_get_vehicle_model() : nullptr,
                                 "Vehicle model is NULL, so sending empty string\n");
  c.vehicleModelYear =
      text_or_empty(mConfiguration ? mConfiguration->aap_config_get_vehicle_model_year() : nullptr,
                    "Vehicle model year is NULL, so sending empty string\n");
  c.vehicleId = text_or_empty(mConfiguration ? mConfiguration->aap_config_get_vehicle_id() : nullptr,
                              "Vehicle ID is NULL, so sending empty string\n");
  c.headUnitMake = text_or_empty(mConfiguration ? mConfiguration->aap_config_get_hu_make() : nullptr,
                                 "HU make is NULL, so sending empty string\n");
  c.headUnitModel = text_or_empty(mConfiguration ? mConfiguration->aap_config_get_hu_model() : nullptr,
                                  "HU model is NULL, so sending empty string\n");
  c.headUnitSoftwareBuild =
      text_or_empty(mConfiguration ? mConfiguration->aap_config_get_hu_sw_build() : nullptr,
                    "HU software build is NULL, so sending empty string\n");
  c.headUnitSoftwareVersion =
      text_or_empty(mConfiguration ? mConfiguration->aap_config_get_hu_sw_version() : nullptr,
                    "HU software version is NULL, so sending empty string\n");

  const std::string root = mConfiguration->aap_config_get_root_cert();
  const std::string cert = mConfiguration->aap_config_get_client_cert();
  const std::string key = mConfiguration->aap_config_get_private_key();
  if (!c.setClientCreds(root.c_str(), cert.c_str(), key.c_str()))
    return fail("Failed to set the client credentials\n");
  CLOG(3, "Successfully set the client credentials\n");

  mDriverPosition = mConfiguration->aap_config_get_driver_position();
  // The configuration counts from 1 and the controller from 0, so 1 to 4 become 0 to 3. Other
  // values, 0 among them, end the setup.
  if (mDriverPosition >= 1 && mDriverPosition <= 4)
    c.driverPosition = mDriverPosition - 1;
  else
    return fail("Driver position is not set\n");

  c.displayName = text_or_empty(mConfiguration->aap_config_get_display_name(),
                                "Display name is NULL, sending empty string\n");
  const uint32_t session_config = mConfiguration->aap_config_get_session_config();
  // Read as signed, so that 0 and values from 0x80000000 up are left out; the controller then
  // keeps the value it had.
  if (static_cast<int32_t>(session_config) > 0) c.sessionConfiguration = static_cast<int>(session_config);

  // Video.
  if (video_cb == nullptr) return fail("Iface didn't register callback for IVideoCallbacks\n");
  // params and the res array it will point to last only for the cc_videosink_init() call: one is
  // freed right after it, the other lies on the stack. What the sink needs later it has to copy
  // during that call.
  auto* params = static_cast<AAP_CcVSInitParams*>(calloc(1, sizeof(AAP_CcVSInitParams)));
  if (params == nullptr) return fail("Couldn't allocate VS init params.\n", kNoMemory);
  mViewingDistance = mConfiguration->aap_config_get_viewing_distance();
  mVideoSink = new (std::nothrow)
      CCVideoSink(mReceiver, video_cb, user_data, kVideoServiceId, mFocusOnVideoSetup);
  if (mVideoSink == nullptr) {
    free(params);
    return fail("VideoSink class object creation failed\n");
  }
  AAP_CcVSResolution res[AAP_MAX_VIDEO_RES]{};
  for (uint32_t i = 0; i < mNumResolutions; i++) {
    res[i].resolution = mResolutions[i].resolution;
    res[i].height_margin = static_cast<uint32_t>(mResolutions[i].height_margin);
    res[i].width_margin = static_cast<uint32_t>(mResolutions[i].width_margin);
    res[i].density = mResolutions[i].density;
    res[i].real_density = mResolutions[i].real_density;
  }
  // Zeroed entries stand in when the caller passes no thread settings, so the indexes used below
  // stay valid: 3 and 4 for the audio sinks, 5 for video, 6 for the microphone.
  AAP_ThreadConfig no_threads[AAP_NUM_THREAD_CONFIGS]{};
  AAP_ThreadConfig* t = threads ? threads->threads : no_threads;
  params->fps = mFps;
  params->num_resolutions = mNumResolutions;
  params->resolutions = res;
  params->codec = mCodec;
  params->display_width = mDisplayWidth;
  params->display_height = mDisplayHeight;
  params->decoder_additional_depth = mDecoderAdditionalDepth;
  params->pixel_aspect_ratio = mPixelAspectRatio;
  params->window = native_window;
  params->viewing_distance_mm = mViewingDistance;
  params->thread_config = &t[5];
  int vr;
  try {
    vr = mVideoSink->cc_videosink_init(params);
  } catch (...) {
    free(params);  // short of memory on the way: the caller undoes the rest
    throw;
  }
  free(params);
  if (vr != 0) return fail("VideoSink init failed\n");

  // Microphone.
  AAP_AudioCodecType mic_codec = 0;
  uint32_t mic_bits = 0;
  // mMicConfig is filled here with the text that the audio source then hands down to the recorder
  // as its name.
  if (mConfiguration->aap_config_get_audio_config(AAP_AUDIO_STREAM_MICROPHONE, &mic_codec, &mic_bits,
                                                  mMicConfig) != 0)
    return fail("Couldn't get audio configuration for mic\n");
  if (mic_codec == 0) return fail("Unsupported Microphone configuration\n");
  mMicCodec = mic_codec;
  mAudioSource = new (std::nothrow) CCAudioSource(mReceiver, kMicServiceId, 1);
  if (mAudioSource == nullptr) return fail("AudioSource class object creation failed\n");
  if (mAudioSource->init(mic_codec, mic_bits, mMicConfig, &t[6]) != 0)
    return fail("AudioSource init for media failed\n");

  // Media and guidance audio.
  if (audio_cb == nullptr) return fail("Iface didn't register callback for IAudioCallbacks\n");
  // Media and guidance get the same pair of thread entries, so a change to entry 3 or 4 acts on
  // both sinks.
  AAP_ASThreadConfig sink_threads{};
  sink_threads.entries[0] = t[3];
  sink_threads.entries[1] = t[4];
  mMediaSink = new (std::nothrow)
      CCAudioSink(mReceiver, audio_cb, AAP_AUDIO_STREAM_MEDIA, user_data, kMediaAudioServiceId);
  if (mMediaSink == nullptr) return fail("AudioSink class object creation failed\n");
  AAP_AudioCodecType codec = 0;
  uint32_t bits = 0;
  char device[128] = {};
  if (mConfiguration->aap_config_get_audio_config(AAP_AUDIO_STREAM_MEDIA, &codec, &bits, device) != 0)
    return fail("Couldn't get audio configuration for media\n");
  if (mMediaSink->cc_audiosink_init(codec, bits, device, &sink_threads) != 0)
    return fail("AudioSink init for media failed\n");
  mGuidanceSink = new (std::nothrow) CCAudioSink(mReceiver, audio_cb, AAP_AUDIO_STREAM_GUIDANCE,
                                                 user_data, kGuidanceAudioServiceId);
  if (mGuidanceSink == nullptr) return fail("AudioSink class object creation failed\n");
  // Reset so that nothing of the media settings shows through if the guidance query leaves a value
  // unwritten.
  codec = 0;
  bits = 0;
  memset(device, 0, sizeof(device));
  if (mConfiguration->aap_config_get_audio_config(AAP_AUDIO_STREAM_GUIDANCE, &codec, &bits, device) !=
      0)
    return fail("Couldn't get audio configuration for guideance\n");
  if (mGuidanceSink->cc_audiosink_init(codec, bits, device, &sink_threads) != 0)
    return fail("AudioSink init for guidance failed\n");

  // Navigation and Wi-Fi projection.
  if (!mConfiguration->is_feature_subscribed(AAP_SUBSCRIBE_NAVIGATION)) {
    CLOG(2, "Navigation feature is not subscribed by application\n");
    return 0;
  }
  mNavCallbacksObj = proj::shared_ptr<proj::INavigationStatusCallbacks>(
      new (std::nothrow) NavCallbacks(controller_cb, mReceiver));
  if (!mNavCallbacksObj) return fail("NavCallbacks object creation failed\n");
  int32_t min_interval = 0, height = 0, width = 0, depth = 0;
  AAP_NavInstrumentClusterType cluster = AAP_NAV_CLUSTER_IMAGE;
  if (mConfiguration->aap_config_get_nav_config(&min_interval, &height, &width, &depth, &cluster) != 0)
    return fail("Couldn't get navigation configuration\n");
  CLOG(3, "iMinIntervalMs=%d, iImageHeight=%d, iImageWidth=%d, iImageDepth=%d, eClusterType=%d\n",
       min_interval, height, width, depth, static_cast<int>(cluster));
  // The endpoint takes 1 for an image cluster and 2 for another type. It gets the callbacks made
  // above, so those have to exist first.
  mNavEndpoint = new (std::nothrow) proj::NavigationStatusEndpoint(
      &mReceiver->router(), kNavigationServiceId, min_interval, height, width, depth,
      cluster == AAP_NAV_CLUSTER_IMAGE ? 1 : 2, mNavCallbacksObj);
  if (mNavEndpoint == nullptr) return fail("NavigationStatusEndpoint object creation failed\n");
  CLOG(3, "Navigation status subscription succeeded\n");
  if (!mReceiver->registerService(mNavEndpoint))
    return fail("Navigation status registration with projection receiver is failed\n");
  CLOG(3, "Successfully registered Navigation status end point\n");

  // From here on a failure is only logged, and the session runs without Wi-Fi projection. When
  // wifi is null, the zeroed structure gives empty strings and no channels.
  mWifi = new (std::nothrow) CCWifiProjection(mReceiver, kWifiServiceId);
  if (mWifi == nullptr) {
    CLOG(1, "Wifi projection class object creation failed\n");
  } else {
    AAP_WifiInfo none{};
    const AAP_WifiInfo& w = wifi ? *wifi : none;
    const std::string bssid = field(w.bssid, sizeof(w.bssid));
    const std::string ssid = field(w.ssid, sizeof(w.ssid));
    const std::string password = field(w.password, sizeof(w.password));
    if (mWifi->cc_wifi_init(bssid.c_str(), ssid.c_str(), password.c_str(), w.security_mode,
                            w.num_channels, w.channels) != 0)
      CLOG(1, "Wifi projection init failed\n");
  }
  return 0;
}

// Starts the receiver and puts the bye-bye flags back for the new session. Pings stay forbidden
// until service discovery allows them. State 2 marks the running session and is what
// cc_stop_session() asks for; that method leaves 1 behind.
int CoreController::cc_start_session() {
  if (!mReceiver) {
    CLOG(1, "projection receiver obj is not valid\n");
    return -1;
  }
  CLOG(3, "Going to start projection receiver library\n");
  mReceiver->start();
  mByeByeRequested.store(false);
  mByeByeDone.store(false);
  mPingAllowed.store(false);
  mState.store(2);
  return 0;
}

// Takes the session down in order: the ping thread first, then the bye-bye exchange while the
// receiver still runs, then the sinks and the microphone. The objects themselves stay until
// cc_destroy(). A second call finds state 1 and returns kInvalidSession.
int CoreController::cc_stop_session(bool send_byebye) {
  if (mState.load() != 2) {
    CLOG(1, "Core controller stopped already!\n");
    return kInvalidSession;
  }
  {
    proj::Autolock l(mPingLock);
    // Both under the lock that discovery takes: once stop began, no
    // discovery can start pings again.
    mStopPing.store(true);
    mPingThreadDisabled = true;
    // The pause and the answer wait are timed waits on this semaphore: the
    // post ends them at once, and the thread sees stop ping.
    if (mPingSemCreated) omra_osal_semaphore_post(&mPingSem);
    // The join happens with mPingLock held, which works because run() itself does not take this
    // lock. A ping answer or a discovery that arrives meanwhile waits for the lock, then finds the
    // semaphore gone or the pings disabled.
    if (isRunning()) {
      join();
      CLOG(3, "Ping thread joind\n");
    }
    if (mPingSemCreated) omra_osal_semaphore_destroy(&mPingSem);
    mPingSemCreated = false;
  }
  int r = 0;
  if (send_byebye && (!mReceiver || !mReceiver->controller().linkUp())) {
    // Nobody to answer: no bye-bye and no wait for its answer.
    CLOG(3, "Link never came up, no BYE BYE exchange\n");
  } else if (send_byebye) {
    // A request pending from the phone is answered first. That sets mByeByeDone, so the request on
    // the next line returns -1 and nothing is waited for. With no request pending the answer is
    // skipped, this side's own request goes out and the wait follows.
    cc_send_byebye_resp();
    r = cc_send_byebye_req(1);
    // The outcome of the wait is not used, so a phone that stays silent delays the stop but does
    // not turn it into a failure.
    if (r == 0) cc_wait_byebye_res();
  }
  mPingAllowed.store(false);
  if (mVideoSink) {
    CLOG(3, "Going to stop video sink.\n");
    mVideoSink->cc_videosink_stop();
  }
  if (mMediaSink) {
    CLOG(3, "Going to stop audio sink for media.\n");
    mMediaSink->cc_audiosink_stop();
  } else {
    CLOG(2, "Audio sink class obj for media is not valid\n");
  }
  if (mGuidanceSink) {
    CLOG(3, "Going to stop audio sink for guide.\n");
    mGuidanceSink->cc_audiosink_stop();
  } else {
    CLOG(2, "Audio sink class obj for guide is not valid\n");
  }
  if (mAudioSource) {
    CLOG(3, "Going to stop audio source.\n");
    // When cc_destroy() deletes the source later, its destructor runs the shutdown again and finds
    // nothing left to do.
    mAudioSource->shutdown();
  } else {
    CLOG(2, "Audio source obj is not valid\n");
  }
  mState.store(1);
  return r;
}

// The callbacks are let go only after shutdown() has returned, since the receiver was given them
// for its calls. From then on mReceiver is null, and the methods that test it return -1. The
// certificates are deleted unless the caller wants them for the next start.
void CoreController::cc_stop_receiver(bool keep_certificates) {
  if (mReceiver) {
    CLOG(3, "Going to shutdown projection receiver library\n");
    mReceiver->shutdown();
    mCallbacksObj.reset();
    mReceiver.reset();
    CLOG(3, "Shutdown projection receiver library\n");
  }
  if (mConfiguration && keep_certificates) {
    CLOG(3, "Keeping the certificates for the next start\n");
  } else if (mConfiguration) {
    CLOG(3, "Deleting the certificates\n");
    mConfiguration->aap_config_delete_certificates();
  }
}

// Called by both cc_destroy() and the destructor; the null list makes the second call do nothing.
// It takes mDeviceLock, which is not recursive, so the caller must not hold it.
void CoreController::freeDeviceList() {
  std::lock_guard<std::mutex> l(mDeviceLock);
  if (mDevices == nullptr) return;
  uint32_t n = 0;
  aap_list_get_size(mDevices, &n);
  CLOG(3, "Deleting %u nodes\n", n);
  aap_list_dinit(&mDevices, free_node);
  mDevices = nullptr;
}

// Deletes what cc_init() built. The sink pointers are nulled as they go, so a second call, or one
// after a half-finished setup, skips what is not there. It does not stop the ping thread, so a
// running session has to go through cc_stop_session() first.
int CoreController::cc_destroy() {
  if (mVideoSink) {
    CLOG(3, "Going to destroy video sink.\n");
    mVideoSink->cc_videosink_destroy();
    delete mVideoSink;
    mVideoSink = nullptr;
  }
  if (mMediaSink) {
    CLOG(3, "Going to destroy audio sink for media.\n");
    mMediaSink->cc_audiosink_destroy();
    delete mMediaSink;
    mMediaSink = nullptr;
  }
  if (mGuidanceSink) {
    CLOG(3, "Going to destroy audio sink for guide.\n");
    mGuidanceSink->cc_audiosink_destroy();
    delete mGuidanceSink;
    mGuidanceSink = nullptr;
  }
  delete mAudioSource;
  mAudioSource = nullptr;
  if (mNavEndpoint) {
    CLOG(3, "Deleting mpoNavStatusEndpoint\n");
    sdk_release_endpoint(mReceiver, mNavEndpoint);
    // Given up only after the endpoint, which was handed these callbacks when it was made.
    mNavCallbacksObj.reset();
    CLOG(3, "Deleted mpoNavStatusEndpoint\n");
  }
  delete mWifi;
  mWifi = nullptr;
  freeDeviceList();
  if (mByeByeSemCreated) omra_osal_semaphore_destroy(&mByeByeSem);
  mByeByeSemCreated = false;
  CLOG(3, "CC destroy completed...\n");
  return 0;
}

// Lets cc_wait_byebye_res() return early when the link has failed and no answer can come. The
// waiter cannot tell this post from a real answer and reports success. A post made while nobody
// waits is kept by the semaphore and ends the next wait at once.
int CoreController::cc_to_notify_comm_error() {
  CLOG(3, "Signaling to come out of BYEBYE response wait\n");
  const OMRA_Status s = mByeByeSemCreated ? omra_osal_semaphore_post(&mByeByeSem) : static_cast<OMRA_Status>(OMRA_FAILURE);
  if (s != OMRA_SUCCESS) CLOG(1, "Semaphore post failed\n");
  return static_cast<int>(s);
}

int CoreController::cc_videosink_set_focus(AAP_StreamState state, bool unsolicited) {
  // The range test relies on the video states being numbered in one run between these two
  // constants.
  if (state < AAP_VIDEO_STATE_PROJECTION || state > AAP_VIDEO_STATE_NATIVE_TRANSIENT) {
    CLOG(1, "Video notification request invalid input. %d\n", static_cast<int>(state));
    return -1;
  }
  if (mVideoSink == nullptr) {
    CLOG(1, "Video Sink obj is not yet created\n");
    return -1;
  }
  const int r = mVideoSink->cc_videosink_setfocus(state, unsolicited);
  if (r != 0) CLOG(1, "Setting video focus failed.\n");
  return r;
}

int CoreController::cc_audiosink_setfocus(AAP_StreamState state, bool unsolicited) {
  if (!mReceiver) {
    CLOG(1, "receiver obj is not yet created\n");
    return -1;
  }
  int focus;
  // The receiver's numbers are spelled out one by one: a loss is 3, a transient loss with ducking
  // 4 and a plain transient loss 5. A state without an entry, such as a navigation state, is
  // refused with nothing sent.
  switch (state) {
    case AAP_AUDIO_STATE_GAIN: focus = 1; break;
    case AAP_AUDIO_STATE_GAIN_TRANSIENT: focus = 2; break;
    case AAP_AUDIO_STATE_GAIN_TRANSIENT_GUIDANCE_ONLY: focus = 7; break;
    case AAP_AUDIO_STATE_GAIN_MEDIA_ONLY: focus = 6; break;
    case AAP_AUDIO_STATE_LOSS_TRANSIENT_CAN_DUCK: focus = 4; break;
    case AAP_AUDIO_STATE_LOSS: focus = 3; break;
    case AAP_AUDIO_STATE_LOSS_TRANSIENT: focus = 5; break;
    default:
      CLOG(1, "Couldn't find proper receiver audio focus %s\n", get_stream_state(state));
      return kInvalidParams;
  }
  mReceiver->controller().setAudioFocus(focus, unsolicited);
  CLOG(3, "Successfully set audio focus for %s bIsSolicited:%d\n", get_stream_state(state),
       unsolicited ? 1 : 0);
  CLOG(0, "SET AUDIO FOCUS. State:%s bIsSolicited:%d\n", get_stream_state(state), unsolicited ? 1 : 0);
  return 0;
}

int CoreController::cc_navigation_setfocus(AAP_StreamState state) {
  if (!mReceiver) {
    CLOG(1, "receiver obj is not yet created\n");
    return -1;
  }
  // The receiver takes 2 for projection and 1 for native; another state is refused before anything
  // is sent.
  int type;
  if (state == AAP_NAVIGATION_STATE_PROJECTION) {
    type = 2;
  } else if (state == AAP_NAVIGATION_STATE_NATIVE) {
    type = 1;
  } else {
    CLOG(1, "Got wrong navigation state %#X\n", static_cast<unsigned>(state));
    return kInvalidParams;
  }
  mReceiver->controller().setNavigationFocus(type);
  CLOG(3, "Successfully set navigation focus for %s\n", get_stream_state(state));
  return 0;
}

// Picks the sink by stream type and returns its result. A sink that does not exist gives -1, and
// so does the microphone whether or not its source exists. A stream type not listed here is no
// error: it returns 0 with nothing done.
int CoreController::cc_update_player_info(AAP_StreamType stream, void* data, uint32_t size) {
  if (data == nullptr) {
    CLOG(1, "Invalid Player Info:%p\n", data);
    return kInvalidParams;
  }
  int r = 0;
  switch (stream) {
    case AAP_STREAM_VIDEO:
      if (mVideoSink == nullptr) {
        CLOG(1, "Invalid Video Sink:%p\n", static_cast<void*>(mVideoSink));
        return -1;
      }
      r = mVideoSink->cc_videosink_update_playerinfo(data, size);
      if (r != 0) CLOG(1, "Sending player info to video sink failed.\n");
      return r;
    case AAP_AUDIO_STREAM_MEDIA:
    case AAP_AUDIO_STREAM_GUIDANCE: {
      CCAudioSink* sink = stream == AAP_AUDIO_STREAM_MEDIA ? mMediaSink : mGuidanceSink;
      if (sink == nullptr) {
        CLOG(1, stream == AAP_AUDIO_STREAM_MEDIA ? "Invalid Media Audio Sink:%p\n"
                                                 : "Invalid Guidance Audio Sink:%p\n",
             static_cast<void*>(sink));
        return -1;
      }
      r = sink->cc_audiosink_update_playerinfo(data, size);
      if (r != 0) CLOG(1, "Sending player info to audio sink failed.\n");
      return r;
    }
    case AAP_AUDIO_STREAM_MICROPHONE:
      if (mAudioSource == nullptr) {
        CLOG(1, "Invalid Audio Source:%p\n", static_cast<void*>(mAudioSource));
        return -1;
      }
      // The audio player takes no player information.
      r = -1;
      if (r != 0) CLOG(1, "Sending player info to audio source failed.\n");
      return r;
    default:
      return 0;
  }
}

// Once mByeByeDone is set, by this method or by cc_send_byebye_resp(), further calls are turned
// away with -1 until cc_start_session() clears it. Reasons run from 1 to 5; with another nothing
// is sent and the flag stays as it was.
int CoreController::cc_send_byebye_req(AAP_ByeByeReason reason) {
  if (!mReceiver) {
    CLOG(1, "projection receiver is not yet initialized\n");
    return -1;
  }
  if (mByeByeDone.load()) {
    CLOG(2, "No need to send BYE BYE request.\n");
    return -1;
  }
  if (reason < 1 || reason > 5) {
    CLOG(1, "Invalid bye bye reason\n");
    return -1;
  }
  CLOG(3, "Sending BYE BYE request to projection receiver\n");
  // Marked before it goes: the phone's answer may come back at once.
  mByeByeDone.store(true);
  mReceiver->controller().sendByeByeRequest(static_cast<int>(reason));
  return 0;
}

int CoreController::cc_send_byebye_resp() {
  if (!mReceiver) {
    CLOG(1, "projection receiver is not yet initialized\n");
    return -1;
  }
  if (!mByeByeRequested.load()) {
    CLOG(2, "Not sending BYE BYE response\n");
    return -1;
  }
  CLOG(3, "Sending BYE BYE response to projection receiver\n");
  mReceiver->controller().sendByeByeResponse();
  // Clearing the request keeps it from being answered twice. Setting mByeByeDone stops
  // cc_send_byebye_req() from asking a phone that has itself asked to leave.
  mByeByeRequested.store(false);
  mByeByeDone.store(true);
  return 0;
}

int CoreController::cc_wait_byebye_res() {
  CLOG(4, "Waiting for bye bye response..\n");
  // The wait runs to one fixed point in time, kByeByeWaitMs ahead. It succeeds on the phone's
  // answer or on the post from cc_to_notify_comm_error(); a time-out, or a semaphore that does not
  // exist, gives -1.
  const uint64_t deadline = sdk_now_ms() + kByeByeWaitMs;
  const bool ok = mByeByeSemCreated &&
                  sdk_sem_wait_until_ms(&mByeByeSem, deadline) == OMRA_SUCCESS;
  CLOG(3, "Bye bye Waiting is %s\n", ok ? "Success" : "Failed");
  return ok ? 0 : -1;
}

int CoreController::cc_send_ping_req(uint64_t timestamp, bool bug_report) {
  if (!mReceiver) {
    CLOG(1, "projection receiver is not yet initialized\n");
    return -1;
  }
  // Pings not being allowed is no error: the call returns 0 and sends nothing. That covers the
  // time before discovery and the time after a stop.
  if (!mPingAllowed.load()) return 0;
  CLOG(4, "Sending ping request\n");
  mReceiver->controller().sendPingRequest(static_cast<int64_t>(timestamp), bug_report);
  return 0;
}

void CoreController::ping_resp_from_md(uint64_t) {
  // Under the lock: the semaphore goes away in stop.
  proj::Autolock l(mPingLock);
  // Only an answer that run() is waiting for is posted. The pause between pings waits on the same
  // semaphore, so a late answer posted during it would cut it short.
  if (mWaitingPingAnswer.load() && mPingSemCreated) omra_osal_semaphore_post(&mPingSem);
}

// One round sends a ping, waits for its answer and pauses for the rest of kPingIntervalMs. A
// missing answer ends the thread with CC_ERR_PING_TIMEOUT; a stop ends it without telling the
// session. mPingSem serves both waits, so one post from a stop ends whichever is under way.
void CoreController::run() {
  CLOG(3, "CoreController ping thread started\n");
  int slow = 0;
  int code = 0;
  while (!mStopPing.load()) {
    // The ping's stamp, its answer time-out and the pause after it are all
    // monotonic: a step of the wall clock neither ends a healthy session nor
    // holds the pings back.
    const uint64_t t0 = sdk_now_us();
    // Raised before the ping goes out; otherwise ping_resp_from_md() would throw away an answer
    // that comes straight back.
    mWaitingPingAnswer.store(true);
    cc_send_ping_req(t0, false);
    // The deadline is counted from the ping's own stamp, which is in microseconds: 5000700 gives
    // 5000 ms, and the answer is due kPingTimeoutMs after that.
    if (sdk_sem_wait_until_ms(&mPingSem, t0 / 1000 + kPingTimeoutMs) != OMRA_SUCCESS) {
      CLOG(1, "Timeout in getting PingResponse from MD\n");
      mWaitingPingAnswer.store(false);
      code = CC_ERR_PING_TIMEOUT;
      break;
    }
    mWaitingPingAnswer.store(false);
    const uint64_t now_ms = sdk_now_ms();
    const int64_t rtt = static_cast<int64_t>(now_ms) - static_cast<int64_t>(t0 / 1000);
    if (mCurrentDevice.device_type == kWifiDevice) {
      // Five answers in a row that took 201 ms or more bring one warning, after which the count
      // starts again. A single answer of 200 ms or less resets it, so scattered slow answers do
      // not add up.
      if (rtt >= 201)
        slow++;
      else
        slow = 0;
      if (slow > 4) {
        CLOG(1, "Informing upper layer about poor connection\n");
        if (mControllerCb) mControllerCb->cc_wifi_low_signal_strength_cb(CC_WARN_POOR_CONNECTION);
        slow = 0;
      }
    }
    // A stop ends the answer wait with a post that looks just like an answer; the flag tells the
    // two apart before a pause begins.
    if (mStopPing.load()) break;
    // Pings start kPingIntervalMs apart however long the answer took. Sent at 5000 ms and answered
    // at 5120, rtt is 120 and the pause ends at 5120 + kPingIntervalMs - 120, that is 5000 +
    // kPingIntervalMs. An answer that used up the whole interval is followed by the next ping
    // without a pause.
    if (rtt < kPingIntervalMs) {
      // The pause normally ends by time-out: wait on the clock seam directly,
      // without the OS layer's error line for every ping.
      const uint64_t until = now_ms + static_cast<uint64_t>(kPingIntervalMs - rtt);
      // Splits milliseconds into seconds and nanoseconds: 12345 becomes 12 s and 345000000 ns.
      const struct timespec ts = {static_cast<time_t>(until / 1000),
                                  static_cast<long>(until % 1000) * 1000000L};
      hu_sem_timedwait_cancellable(&mPingSem, CLOCK_MONOTONIC, &ts);
    }
  }
  // This call runs on the ping thread. The session must not call cc_stop_session() from inside it,
  // because that would join the very thread it is running on; the stop has to be handed to another
  // thread.
  if (code != 0 && mControllerCb) {
    CLOG(3, "Sending cc_unrecoverable_error_cb error  to upper layer !!!!!!\n");
    CLOG(4, "Ping thread error %#x (%s)\n", static_cast<unsigned>(code), cc_err_name(code));
    mControllerCb->cc_unrecoverable_error_cb(code);
  }
  CLOG(3, "Ping request thread is exited Successfully\n");
}

// The microphone needs no start and returns 0. A media or guidance stream whose sink does not
// exist passes both tests and ends in the error at the bottom, as an unknown type does.
int CoreController::cc_audio_start_noti(AAP_StreamType stream, uint8_t ready) {
  CLOG(3, "Audio setup for stream type %s, ready %d\n", get_stream_type(stream), ready);
  if (stream == AAP_AUDIO_STREAM_MEDIA && mMediaSink) return mMediaSink->cc_audiosink_start_noti(ready);
  if (stream == AAP_AUDIO_STREAM_GUIDANCE && mGuidanceSink)
    return mGuidanceSink->cc_audiosink_start_noti(ready);
  if (stream == AAP_AUDIO_STREAM_MICROPHONE) {
    CLOG(2, "No need to call aap_audio_setup for VR\n");
    return 0;
  }
  CLOG(2, "Audio start notification for unknown stream type %d or obj is NULL\n", static_cast<int>(stream));
  return -1;
}

int CoreController::cc_send_call_availability(uint8_t available) {
  if (!mReceiver) {
    CLOG(1, "projection receiver obj is not valid\n");
    return -1;
  }
  mReceiver->controller().setCallAvailability(available != 0);
  CLOG(3, "Setting call available status is successful\n");
  return 0;
}

int CoreController::cc_set_cert_verification_time(time_t t) {
  if (!mReceiver) {
    CLOG(1, "projection receiver obj is not valid\n");
    return -1;
  }
  mReceiver->controller().sslWrapper().setVerificationTime(t);
  CLOG(3, "Setting time for certificate validation successful\n");
  return 0;
}

int CoreController::cc_set_probe_only_session() {
  if (!mReceiver) {
    CLOG(1, "projection receiver obj is not valid\n");
    return -1;
  }
  mReceiver->controller().probeOnly = true;
  CLOG(3, "Setting the session to probe only is successful\n");
  return 0;
}

// Returns 0 for an empty list and also when there is no list.
uint32_t CoreController::deviceCount() {
  std::lock_guard<std::mutex> l(mDeviceLock);
  uint32_t n = 0;
  if (mDevices) aap_list_get_size(mDevices, &n);
  return n;
}

// Numbers the devices, adds them to the list and sends this call's batch to the phone. A list may
// come in parts: two devices with final_list 0 get IDs 1 and 2, and one more with final_list 1
// gets 3. The call after a final one empties the list first, yet numbering goes on at 4, so an old
// ID does not hit a new device.
int CoreController::cc_send_aap_supported_dev_list(AAP_DeviceInfo* devices, uint32_t count,
                                                   uint8_t unsolicited, uint8_t final_list) {
  if (!mReceiver) {
    CLOG(1, "projection receiver obj is not valid\n");
    return -1;
  }
  std::vector<proj::ConnectedDeviceStruct> to_send;
  int result = 0;
  {
    std::lock_guard<std::mutex> l(mDeviceLock);
    if (mListWasFinal && mDevices) {
      uint32_t n = 0;
      aap_list_get_size(mDevices, &n);
      CLOG(3, "Deleting %u nodes\n", n);
      void* data = nullptr;
      while (aap_list_remove_from_beggining(mDevices, &data) == 0) free(data);
    }
    bool stopped = false;
    for (uint32_t i = 0; devices != nullptr && i < count && !stopped; i++) {
      const AAP_DeviceInfo& d = devices[i];
      // The device in use is no target for a switch. It is recognised by its serial, uses up no ID
      // and does not enter the list.
      if (strncmp(d.serial, mCurrentDevice.serial, sizeof(d.serial)) == 0) {
        CLOG(2, "Not sending for currently connected device %s\n",
             field(d.serial, sizeof(d.serial)).c_str());
        continue;
      }
      auto* node = static_cast<CcDeviceNode*>(malloc(sizeof(CcDeviceNode)));
      if (node == nullptr) {
        CLOG(1, "Failed to allocate memory\n");
        result = kNoMemory;
        stopped = true;
        break;
      }
      node->info = d;
      node->id = ++mDeviceIdCounter;
      // Having no list counts as a failed add, with the value of kInvalidParams. The node did not
      // reach the list, so it is freed here, and the method returns without sending the batch;
      // nodes added earlier in the loop stay listed.
      const uint32_t added = mDevices ? aap_list_add_at_end(mDevices, node) : 0x101u;
      if (added != 0) {
        CLOG(1, "Failed to add the device in the list\n");
        free(node);
        mListWasFinal = final_list == 1;
        return static_cast<int>(added);
      }
      to_send.push_back({field(d.device_name, sizeof(d.device_name)), static_cast<int32_t>(node->id)});
    }
    mListWasFinal = final_list == 1;
    // After a failed allocation nothing is sent either, although the devices added up to then keep
    // their places in the list.
    if (stopped) return result;
  }
  // Only an unasked list with no entries is dropped; an empty answer to the phone's own request
  // still goes out. The list's lock is already released here, so sending does not hold up
  // findDevice().
  if (unsolicited && to_send.empty()) {
    CLOG(3, "Not sending the unsolicited device list for 0 device\n");
    return 0;
  }
  mReceiver->controller().sendCarConnectedDevices(to_send, unsolicited != 0, final_list != 0);
  CLOG(3, "Sent connected device(%d) list\n", static_cast<int>(to_send.size()));
  return 0;
}

int CoreController::cc_send_aap_ready_to_swich(AAP_DevSwitchStatus status) {
  if (!mReceiver) {
    CLOG(1, "projection receiver is not yet initialized\n");
    return -1;
  }
  // Status 1 becomes 0, 2 becomes -1, and so on down to -9 for 10. A status outside that range
  // gives -7, the same as status 8.
  int mapped = (status >= 1 && status <= 10) ? 1 - static_cast<int>(status) : -7;
  CcDeviceNode selected;
  {
    std::lock_guard<std::mutex> l(mDeviceLock);
    // Copied so that the lock is not held while sending. With no target chosen the node is zeroed
    // and the answer carries ID 0, which devices numbered from 1 do not use.
    selected = mSelectedDevice;
  }
  const std::string name = field(selected.info.device_name, sizeof(selected.info.device_name));
  CLOG(3, "Sent switch response with device ID=%u and name=%s, SS=%#X\n", selected.id, name.c_str(),
       static_cast<unsigned>(status));
  mReceiver->controller().sendUserSwitchResponse(mapped, {name, static_cast<int32_t>(selected.id)});
  return 0;
}

// Type 0 stands for no target, the state that cc_init() and cc_clear_switch_target() leave. out
// may be null when the caller only wants to know whether there is one.
bool CoreController::cc_get_switch_target(AAP_DeviceInfo* out) {
  std::lock_guard<std::mutex> l(mDeviceLock);
  if (mSelectedDevice.info.device_type == 0) return false;
  if (out != nullptr) *out = mSelectedDevice.info;
  return true;
}

void CoreController::cc_clear_switch_target() {
  std::lock_guard<std::mutex> l(mDeviceLock);
  mSelectedDevice = CcDeviceNode{};
}

// Has three outcomes: false when there is no list or the search fails, true with *found false for
// an unknown ID, and true with *found true when *out holds the node. The node is copied because
// another call may free it as soon as the lock is released.
bool CoreController::findDevice(int32_t id, CcDeviceNode* out, bool* found) {
  std::lock_guard<std::mutex> l(mDeviceLock);
  *found = false;
  if (mDevices == nullptr) return false;
  void* hit = nullptr;
  uint32_t key = static_cast<uint32_t>(id);
  // Gives 1 for a match and 0 otherwise, the reverse of a strcmp() style comparison. It captures
  // nothing, so it can be passed as a plain function pointer, with the ID travelling through the
  // key argument.
  auto same_id = [](void* element, void* k) -> int {
    return static_cast<CcDeviceNode*>(element)->id == *static_cast<uint32_t*>(k);
  };
  if (aap_list_search_data(mDevices, same_id, &key, &hit) != 0) return false;
  if (hit == nullptr) return true;
  *out = *static_cast<CcDeviceNode*>(hit);
  // A hit also changes state: the device becomes the switch target that
  // cc_send_aap_ready_to_swich() and cc_get_switch_target() use. A miss leaves an earlier target
  // in place.
  mSelectedDevice = *out;
  *found = true;
  return true;
}

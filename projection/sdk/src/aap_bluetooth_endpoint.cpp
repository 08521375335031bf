// Bluetooth pairing adapter: the head unit's address and methods for the
// phone, the pairing hand-shake's timing on "THREAD_600", and the phone's
// requests and results to the session.
#include <aap/aap_advance_controller.h>
#include <aap/aap_api.h>
#include <aap/aap_bluetooth_endpoint.h>
#include <aap/aap_util.h>

#include <cstring>
#include <new>

#include "sdk_clock.h"
#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 8;
#define BLOG(level, ...) SDK_LOG((level), kModule, "BT_ENDPT", __VA_ARGS__)
#define CLOG(level, ...) SDK_LOG((level), kModule, "BT_CB", __VA_ARGS__)

// Longest time startPairingThread() holds up its caller while waiting for run() to report that it
// has begun.
constexpr uint64_t kStartWaitMs = 500;
// Time the head unit has to call send_bt_ready_to_pair() before run() asks the phone for delayed
// pairing, counted from the start of run().
constexpr uint64_t kReadyWaitMs = 800;

// Posts that nobody took (a waiter that timed out just before) must not
// end the next wait at once.
void drain(sem_t* sem) {
  while (sem_trywait(sem) == 0) {
  }
}
}  // namespace

AAPBluetoothEndpoint::AAPBluetoothEndpoint(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                           AAPConfigurations* configuration) {
  // Failures here are only logged, since a constructor returns nothing. init() tests mEndpoint and
  // mConfiguration before it uses them and reports false.
  if (!receiver) {
    BLOG(1, "Projection Receiver obj is NULL\n");
    return;
  }
  mReceiver = receiver;
  mEndpoint = new (std::nothrow) proj::BluetoothEndpoint(&receiver->router());
  if (mEndpoint == nullptr) BLOG(1, "Failed to instantiate BT end point\n");
  if (configuration == nullptr) {
    BLOG(1, "Configuration obj is NULL\n");
    return;
  }
  mConfiguration = configuration;
  // The flag records whether the semaphore exists. Each later drain, wait, post and destroy tests
  // it first, because using a semaphore that was never created is undefined.
  mStartedSemOk = omra_osal_semaphore_create(&mStartedSem, 0, 0) == OMRA_SUCCESS;
  if (!mStartedSemOk) BLOG(1, "Couldn't create the semaphore\n");
  mReadySemOk = omra_osal_semaphore_create(&mReadySem, 0, 0) == OMRA_SUCCESS;
  if (!mReadySemOk) BLOG(1, "Couldn't create the semaphore\n");
}

AAPBluetoothEndpoint::~AAPBluetoothEndpoint() {
  shutdown();
  // No pairing request is in progress once the endpoint has left the router.
  sdk_release_endpoint(mReceiver, mEndpoint);
  {
    std::lock_guard<std::mutex> l(mThreadLock);
    if (isRunning()) join();
  }
  mReceiver.reset();
  mConfiguration = nullptr;
  mWaitingForReady = false;
  mWaitingForStart = false;
  // Destroying a semaphore that a thread still waits on is undefined, so this comes after the
  // pairing thread is joined and the endpoint is released.
  if (mStartedSemOk) omra_osal_semaphore_destroy(&mStartedSem);
  if (mReadySemOk) omra_osal_semaphore_destroy(&mReadySem);
  mStartedSemOk = mReadySemOk = false;
  mCallbacks.reset();
}

void AAPBluetoothEndpoint::post(sem_t* sem) {
  if (omra_osal_semaphore_post(sem) != OMRA_SUCCESS) BLOG(1, "Semaphore post failed\n");
}

// Returns true only when at least one supported pairing method was registered and the receiver
// accepted the service. Callbacks, address and methods are set on the endpoint before
// registerService(), so it is fully described when the receiver gets it. After a false return the
// callbacks and the endpoint stay held until destruction.
bool AAPBluetoothEndpoint::init(AAPAdvanceControllerCb* callbacks) {
  mCallbacks = proj::shared_ptr<AAPBluetoothCallbacks>(new (std::nothrow) AAPBluetoothCallbacks(callbacks, this));
  if (!mCallbacks) {
    BLOG(1, "Failed to instantiate BT cb\n");
    return false;
  }
  if (mEndpoint == nullptr || mConfiguration == nullptr) {
    BLOG(1, "Either BT end point or config %p is NULL\n", static_cast<void*>(mConfiguration));
    return false;
  }
  mEndpoint->registerCallbacks(mCallbacks);
  // The getter copies its whole address array, whatever the text length, so this buffer must be no
  // smaller than that array. Zeroed, because without attributes the getter reports success and
  // writes nothing; count then stays 0 and init() fails at the check after the loop.
  char address[256] = {};
  uint32_t count = 0;
  uint32_t* types = nullptr;
  const uint32_t r = mConfiguration->aap_config_get_bt_mac_addr_and_pairing_types(address, &count, &types);
  if (r != 0) {
    BLOG(1, "Failed to get the bt mac address and pairing type. Err: %d\n", static_cast<int>(r));
    return false;
  }
  mEndpoint->registerCarBluetoothAddress(address);
  // Each flag makes a repeated entry a mere log line. OOB and passkey are noted but not
  // registered, so they don't satisfy the check below. A list of OOB, PIN, PIN registers PIN once
  // and goes on; OOB, PASSKEY ends in false.
  bool oob = false, numeric = false, passkey = false, pin = false;
  for (uint32_t i = 0; i < count && types != nullptr; i++) {
    switch (types[i]) {
      case AAP_BT_PAIRING_OOB:
        if (!oob)
          BLOG(1, "HU's preferred pairing type: AAP_BT_PAIRING_OOB. Currently this is not supported\n");
        else
          BLOG(2, "AAP_BT_PAIRING_OOB was previously registered\n");
        oob = true;
        break;
      case AAP_BT_PAIRING_NUMERIC:
        if (!numeric) {
          BLOG(3, "Registering HU's pairing method: AAP_BT_PAIRING_NUMERIC\n");
          mEndpoint->registerPairingMethod(proj::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
        } else {
          BLOG(2, "AAP_BT_PAIRING_NUMERIC was previously registered\n");
        }
        numeric = true;
        break;
      case AAP_BT_PAIRING_PASSKEY:
        if (!passkey)
          BLOG(1, "HU's preferred pairing type: AAP_BT_PAIRING_PASSKEY Currently this is not supported\n");
        else
          BLOG(2, "AAP_BT_PAIRING_PASSKEY was previously registered\n");
        passkey = true;
        break;
      case AAP_BT_PAIRING_PIN:
        if (!pin) {
          BLOG(3, "Registering HU's pairing method: AAP_BT_PAIRING_PIN\n");
          mEndpoint->registerPairingMethod(proj::BLUETOOTH_PAIRING_PIN);
        } else {
          BLOG(2, "AAP_BT_PAIRING_PIN was previously registered\n");
        }
        pin = true;
        break;
      default:
        BLOG(1, "Invalid pairing type\n");
        break;
    }
  }
  if (!numeric && !pin) {
    BLOG(2, "None of the pairing type got registered\n");
    return false;
  }
  if (mReceiver->registerService(mEndpoint)) {
    BLOG(3, "Successfully registered BT end point\n");
    return true;
  }
  BLOG(1, "Failed to register BT service\n");
  return false;
}

void AAPBluetoothEndpoint::request_delayed_pairing() {
  BLOG(3, "Requesting the phone for delayed pairing.\n");
  if (mEndpoint == nullptr) {
    BLOG(3, "Bluetooth Endpoint not yet created !\n");
    return;
  }
  mEndpoint->requestDelayedPairing();
}

// Runs at most one pairing thread at a time and returns once run() has signalled or the start wait
// has expired. The result tells whether the thread was started, so it is true even when that wait
// timed out.
bool AAPBluetoothEndpoint::startPairingThread() {
  bool started = false;
  {
    std::lock_guard<std::mutex> l(mThreadLock);
    if (mStopping.load()) return false;
    // A pairing thread of an earlier request ends within its own wait.
    if (isRunning()) join();
    if (mStartedSemOk) drain(&mStartedSem);
    // Set before the start, so that the thread's post is never skipped.
    mWaitingForStart = true;
    started = start();
    if (started) setName("THREAD_600");
  }
  // Waits after mThreadLock is released, so that shutdown() can take the lock and join in the
  // meantime.
  if (started && mStartedSemOk && !mStopping.load()) {
    if (sdk_sem_wait_until_ms(&mStartedSem, sdk_now_ms() + kStartWaitMs) != OMRA_SUCCESS)
      BLOG(1, "Timer expired to start BT thread.\n");
  }
  mWaitingForStart = false;
  return started;
}

void AAPBluetoothEndpoint::run() {
  // Taken first, so that the drain and the start signal use up part of the window instead of
  // lengthening it.
  const uint64_t deadline = sdk_now_ms() + kReadyWaitMs;
  // Drained before the flag is raised. The other way round, a genuine ready post could arrive in
  // between and be swallowed.
  if (mReadySemOk) drain(&mReadySem);
  mWaitingForReady = true;
  // Signalled only once mWaitingForReady is set. startPairingThread() then returns and the
  // application is told of the request, so even an immediate ready answer finds this thread
  // listening.
  if (mWaitingForStart.load() && mStartedSemOk) post(&mStartedSem);
  bool ready = false;
  // Without the semaphore there is nothing to wait on; ready stays false and delayed pairing is
  // requested at once, unless a stop is under way.
  if (!mStopping.load() && mReadySemOk)
    ready = sdk_sem_wait_until_ms(&mReadySem, deadline) == OMRA_SUCCESS;
  // Cleared before the delayed-pairing request goes out: a ready call that
  // answers it must find nobody waiting.
  mWaitingForReady = false;
  if (ready) {
    BLOG(4, "HU BT got ready before the timeout. Not requesting for delayed pairing.\n");
  } else if (!mStopping.load()) {
    BLOG(3, "Timeout occurred while waiting for HU's BT to get ready.\n");
    request_delayed_pairing();
  }
}

// The phone is informed in either case; the post merely spares it the delayed-pairing request. An
// answer 300 ms after the thread began wakes run() and no request goes out. After 900 ms the
// request has normally been sent, and this call follows it. Only the value 1 counts as already
// paired.
void AAPBluetoothEndpoint::send_bt_ready_to_pair(uint8_t already_paired) {
  if (mWaitingForReady.load() && mReadySemOk)
    post(&mReadySem);
  else
    BLOG(2, "Got ready to pair after timeout\n");
  BLOG(3, already_paired == 1 ? "Phone is already paired\n" : "Phone is not yet paired\n");
  BLOG(3, "Sending Bluetooth ready to pair info to phone.\n");
  if (mEndpoint == nullptr) {
    BLOG(3, "Bluetooth Endpoint not yet created !\n");
    return;
  }
  mEndpoint->onReadyForPairing(already_paired == 1);
}

int AAPBluetoothEndpoint::send_bt_auth_data(char* data, int pairing_type) {
  BLOG(3, "Sending authentication data to phone\n");
  if (mEndpoint == nullptr) {
    BLOG(3, "Bluetooth Endpoint not yet created\n");
    return -1;
  }
  if (pairing_type < AAP_BT_PAIRING_OOB || pairing_type > AAP_BT_PAIRING_PIN) {
    BLOG(1, "Invalid pairing type sent from HU %d\n", pairing_type);
    return -1;
  }
  // Shifts the SDK's numbering to the protocol's, which begins at 1: AAP_BT_PAIRING_OOB gives 1,
  // the type two above it gives 3. onPairingRequest() applies the inverse.
  const auto method = static_cast<proj::BluetoothPairingMethod>(pairing_type - AAP_BT_PAIRING_OOB + 1);
  BLOG(3, "Pairing method sent to phone:%#X\n", static_cast<unsigned>(method));
  // Building a std::string from a null pointer is undefined, so null is sent as empty data.
  mEndpoint->sendAuthData(data != nullptr ? std::string(data) : std::string(), method);
  return 0;
}

void AAPBluetoothEndpoint::shutdown() {
  // Either the waiter sees the stop, or the stop sees the waiter and wakes it.
  mStopping = true;
  if (mWaitingForStart.load() && mStartedSemOk) post(&mStartedSem);
  if (mWaitingForReady.load() && mReadySemOk) post(&mReadySem);
  // Locked only after the posts: startPairingThread() may hold this lock while it joins an earlier
  // thread, and the post cuts that thread's wait short. run() never takes the lock, so joining
  // under it can't deadlock.
  std::lock_guard<std::mutex> l(mThreadLock);
  if (isRunning()) join();
}

// ---------------------------------------------------------------- callbacks

void AAPBluetoothCallbacks::onPairingRequest(const std::string& phoneAddress, int pairingMethod) {
  CLOG(3, "Got pairing request from MD\n");
  AAP_BtPairReqEvent ev;
  memset(&ev, 0, sizeof ev);
  static const char* const kNames[] = {"AAP_BT_PAIRING_OOB", "AAP_BT_PAIRING_NUMERIC",
                                       "AAP_BT_PAIRING_PASSKEY", "AAP_BT_PAIRING_PIN"};
  // Guards the index into kNames: methods 1 to 4 map to entries 0 to 3. Anything else drops the
  // request before a thread is started or the application hears of it.
  if (pairingMethod < 1 || pairingMethod > 4) {
    CLOG(1, "Invalid pairing type sent from phone\n");
    return;
  }
  CLOG(3, "Phone is interested in pairing type: %s. MAC=%s\n", kNames[pairingMethod - 1],
       phoneAddress.c_str());
  aap_util_text_copy(ev.phone_address, phoneAddress.data(), static_cast<uint32_t>(phoneAddress.size()),
                     sizeof ev.phone_address);
  ev.pairing_type = pairingMethod - 1 + AAP_BT_PAIRING_OOB;
  if (mOwner == nullptr) {
    CLOG(1, "No Bt endpoint created yet!\n");
    return;
  }
  // Comes before the application callback, so that the ready window is already open when the
  // application learns of the request and may answer from within the callback.
  mOwner->startPairingThread();
  if (mCallbacks != nullptr) {
    mCallbacks->adv_bt_pairing_req_cb(&ev);
    CLOG(3, "Bluetooth pairing Request Cb called\n");
  } else {
    CLOG(1, "Couldn't forward the bluetooth pairing request cb.\n");
  }
}

void AAPBluetoothCallbacks::onAuthenticationResult(int status) {
  CLOG(3, "Got authentication status from MD. Status = %d\n", status);
  AAP_BtAuthStatusEvent ev{0};
  // Maps the phone's result to the event's own values: 0 becomes 2, -15 becomes 1 and -14 becomes
  // 0. An unknown status such as -7 is logged and also reported as 0.
  if (status == 0) {
    ev.status = 2;
  } else if (status == -15) {
    ev.status = 1;
  } else {
    if (status != -14) CLOG(1, "Unknown authentication status:%d\n", status);
    ev.status = 0;
  }
  if (mCallbacks == nullptr) {
    CLOG(1, "Couldn't forward the authentication status cb.\n");
    return;
  }
  mCallbacks->adv_bt_auth_status_req_cb(&ev);
  CLOG(3, "Bluetooth authentication status Cb called\n");
}

/*
 * Tests a COM runtime that finds class objects first among those registered in the process, then
 * through class files in the user's and the system's configuration directories. A class file's
 * first line is the absolute path of a shared library exporting DllGetClassObject. The tests tell
 * the sources apart by the tag of the created object: 'P' from ProcessFactory, 'A' and 'B' from
 * the two server libraries. Reference and live-object counts then show that nothing was kept or
 * lost. The runtime must be initialised on the calling thread, which the fixture does around each
 * of its tests.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com_runtime.h"
#include "tests/support/fake_inproc_server.h"
#include "tests/support/test_support.h"

namespace {

// Path of the test class's file below a configuration directory; the name is the class id as
// GuidToString writes it.
const std::string kClassFile = "/tiklo/classes/{0D4F1B7A-6C2E-4A93-8B15-E2C07A9D3F61}";

// A class object registered in the process, making objects tagged 'P'.
class ProcessFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    // The object starts with one reference, and a successful QueryInterface adds the caller's.
    // Releasing the first leaves the caller as sole owner, or destroys the object at once when the
    // interface was refused.
    auto* object = new Object(this);
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT LockServer(int32_t) override { return S_OK; }

  // Starts at 1 for the test itself, so a count back at 1 means the runtime holds no reference any
  // more.
  std::atomic<ULONG> refs{1};
  // Objects made and not yet destroyed.
  std::atomic<int> objects{0};

 private:
  // Keeps a plain pointer to its factory without taking a reference, so each object must be gone
  // before the factory leaves the test's stack.
  class Object final : public ITagged {
   public:
    explicit Object(ProcessFactory* owner) : factory(owner) { ++factory->objects; }
    HRESULT QueryInterface(const GUID& iid, void** out) override {
      if (!(iid == IID_IUnknown || iid == IID_ITagged)) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      *out = this;
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      // Kept in a local because the member no longer exists after delete.
      ULONG left = --refs;
      if (left == 0) {
        --factory->objects;
        delete this;
      }
      return left;
    }
    char Tag() override { return 'P'; }

   private:
    ProcessFactory* factory;
    std::atomic<ULONG> refs{1};
  };
};

// Writes a class file with the given first line, replacing an earlier one and creating the
// directories as needed.
void WriteClassFile(const std::string& configDir, const std::string& firstLine) {
  std::filesystem::create_directories(configDir + "/tiklo/classes");
  std::ofstream(configDir + kClassFile) << firstLine << "\n";
}

int LiveObjectsOf(const char* library) {
  // RTLD_NOLOAD only finds a library that is already in the process, so asking does not load it. A
  // handle that is found still counts as a reference, which dlclose gives back.
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return 0;  // never loaded: nothing of it lives
  auto live = reinterpret_cast<TestServerLiveObjectsFn>(dlsym(handle, "TestServerLiveObjects"));
  int count = live();
  dlclose(handle);
  return count;
}

// The tag of a new object of the test class, '-' when none could be made.
char CreatedTag(HRESULT* result = nullptr) {
  // Starts as a non-null value so that a failed call is seen to clear it.
  void* out = reinterpret_cast<void*>(1);
  HRESULT hr = CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out);
  if (result != nullptr) *result = hr;
  if (FAILED(hr)) {
    EXPECT_EQ(out, nullptr);
    return '-';
  }
  auto* tagged = static_cast<ITagged*>(out);
  char tag = tagged->Tag();
  // Zero left means the caller's reference was the only one; the runtime kept none of its own.
  EXPECT_EQ(tagged->Release(), 0u);
  return tag;
}

// A user directory, two system directories (the first without entries) and
// COM initialised on this thread.
class ComRuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    user = temp.path() + "/user";
    system = temp.path() + "/system";
    setenv("XDG_CONFIG_HOME", user.c_str(), 1);
    // The empty directory comes first, so a system entry is found only if the search goes on past
    // it.
    setenv("XDG_CONFIG_DIRS", (temp.path() + "/empty:" + system).c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // Comes before the counts below, so they also cover whatever the runtime lets go of when it
    // shuts down.
    CoUninitialize();
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(LiveObjectsOf(SERVER_A_PATH), 0);
    EXPECT_EQ(LiveObjectsOf(SERVER_B_PATH), 0);
  }

  ScopedTempDir temp;
  std::string user;
  std::string system;
};

// Without the fixture, since that would initialise COM. The cookie starts at 7 and the pointer at
// 1 to show that both are reset on failure, and the factory's count shows that no reference was
// taken.
TEST(ComRuntimeUninitialised, CallsFailWithNotInitialised) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  ProcessFactory factory;
  uint32_t cookie = 7;
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(factory.refs, 1u);
}

// Two calls need two uninitialisations: after the first the thread still counts as initialised,
// after the second it does not. The other thread fails throughout, as it never initialised COM
// itself.
TEST(ComRuntimeUninitialised, InitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  HRESULT otherThread = E_FAIL;
  std::thread([&] {
    void* out = nullptr;
    otherThread = CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out);
  }).join();
  EXPECT_EQ(otherThread, CO_E_NOTINITIALIZED);
  CoUninitialize();
  void* out = nullptr;
  // Only the kind of error is excluded here, because no class directories are set up and the
  // creation need not succeed.
  EXPECT_NE(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out),
            CO_E_NOTINITIALIZED);
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out),
            CO_E_NOTINITIALIZED);
}

TEST(ComRuntime, GuidToStringIsBracedUpperCase) {
  EXPECT_EQ(GuidToString(CLSID_TestTagged), "{0D4F1B7A-6C2E-4A93-8B15-E2C07A9D3F61}");
}

TEST_F(ComRuntimeTest, LookupOrderIsProcessThenUserThenSystem) {
  struct Case {
    const char* name;
    bool inProcess;
    const char* user;    // first line of the user's file, null for none
    const char* system;  // the same in the second system directory
    char tag;
  };
  const Case cases[] = {
      {"nothing registered", false, nullptr, nullptr, '-'},
      {"system only", false, nullptr, SERVER_B_PATH, 'B'},
      {"user only", false, SERVER_A_PATH, nullptr, 'A'},
      {"user before system", false, SERVER_A_PATH, SERVER_B_PATH, 'A'},
      {"process before disk", true, SERVER_A_PATH, SERVER_B_PATH, 'P'},
      {"first file found wins, even unusable", false, "relative/server.so", SERVER_B_PATH, '-'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before; a missing directory is no error for
    // remove_all.
    std::filesystem::remove_all(user);
    std::filesystem::remove_all(system);
    if (c.user != nullptr) WriteClassFile(user, c.user);
    if (c.system != nullptr) WriteClassFile(system, c.system);
    ProcessFactory factory;
    uint32_t cookie = 0;
    if (c.inProcess) {
      ASSERT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &cookie),
                S_OK);
    }
    // An unusable entry writes a message to stderr. It is kept out of the test's output here, and
    // its text is checked in UnusableEntryFailsAndSaysWhy.
    testing::internal::CaptureStderr();
    HRESULT hr = S_OK;
    EXPECT_EQ(CreatedTag(&hr), c.tag);
    testing::internal::GetCapturedStderr();
    if (c.tag == '-') {
      // Without a user file the class is simply unknown. With the relative path the search has
      // already ended at that file, so its load error is returned although the system entry would
      // work.
      EXPECT_EQ(hr, c.user == nullptr ? REGDB_E_CLASSNOTREG : HRESULT_MOD_NOT_FOUND);
    }
    if (c.inProcess) {
      // Revoked before the factory goes out of scope at the end of this pass, since the runtime
      // holds a pointer to it.
      EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
      EXPECT_EQ(factory.objects, 0);
    }
    EXPECT_EQ(factory.refs, 1u);
  }
}

TEST_F(ComRuntimeTest, UnusableEntryFailsAndSaysWhy) {
  const std::string userFile = user + kClassFile;
  struct Case {
    std::string firstLine;
    std::string message;
    HRESULT result = HRESULT_MOD_NOT_FOUND;
  };
  const Case cases[] = {
      {"libserver.so", "COM: " + userFile + ": 'libserver.so' is not an absolute path\n"},
      {"", "COM: " + userFile + ": '' is not an absolute path\n"},
      {temp.path() + "/missing.so",
       "COM: " + userFile + ": cannot load '" + temp.path() + "/missing.so': " + temp.path() +
           "/missing.so: cannot open shared object file: No such file or " + "directory\n"},
      {NO_EXPORT_PATH,
       "COM: " + userFile + ": '" + NO_EXPORT_PATH + "' does not export DllGetClassObject\n",
       CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    WriteClassFile(user, c.firstLine);
    testing::internal::CaptureStderr();
    HRESULT hr = S_OK;
    EXPECT_EQ(CreatedTag(&hr), '-');
    // Compares all of stderr, so a second or additional message would fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(hr, c.result);
  }
}

TEST_F(ComRuntimeTest, FactoryRefusingTheInterfaceGivesItsErrorAndNoObject) {
  WriteClassFile(user, SERVER_A_PATH);
  ProcessFactory factory;
  // The class file stays in place for both passes; in the second the registered factory takes
  // precedence over it.
  for (bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in process" : "from disk");
    uint32_t cookie = 0;
    if (inProcess) {
      ASSERT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &cookie),
                S_OK);
    }
    void* out = reinterpret_cast<void*>(1);
    // The factories support IID_IClassFactory but their objects do not. The error therefore arises
    // after an object was made, which has to be destroyed again.
    EXPECT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_IClassFactory, &out),
              E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    if (inProcess) {
      EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
  }
  EXPECT_EQ(factory.objects, 0);
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(LiveObjectsOf(SERVER_A_PATH), 0);
}

// Claims to be a class factory and hands out nothing.
class HollowClassObject final : public IUnknown {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    // Reports success while leaving the pointer null, so a caller that looks only at the result
    // would go on to use a null factory.
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  ULONG refs = 1;
};

TEST_F(ComRuntimeTest, ASuccessWithoutAFactoryIsAnErrorNotACrash) {
  HollowClassObject hollow;
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestTagged, &hollow, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &out),
            E_UNEXPECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The reference taken by the registration is returned even though no object could be made.
  EXPECT_EQ(hollow.refs, 1u);
}

TEST_F(ComRuntimeTest, ReferencesComeBackToZero) {
  WriteClassFile(user, SERVER_A_PATH);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, &first), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_IUnknown, &second), S_OK);
  // The factories went as soon as each object was made.
  EXPECT_EQ(LiveObjectsOf(SERVER_A_PATH), 2);
  // Release belongs to IUnknown, so both pointers can be released through it whichever interface
  // was asked for. Each object had one owner and ends at zero.
  EXPECT_EQ(static_cast<IUnknown*>(first)->Release(), 0u);
  EXPECT_EQ(static_cast<IUnknown*>(second)->Release(), 0u);
  EXPECT_EQ(LiveObjectsOf(SERVER_A_PATH), 0);
}

TEST_F(ComRuntimeTest, RegisteredClassObjectIsHeldUntilRevoked) {
  ProcessFactory factory;
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  // One reference is the test's and one the runtime's for the registration. Creating an object
  // below may borrow more but must return to 2.
  EXPECT_EQ(factory.refs, 2u);
  EXPECT_EQ(CreatedTag(), 'P');
  EXPECT_EQ(factory.refs, 2u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
  // A cookie is good for one revocation.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CreatedTag(), '-');
}

TEST_F(ComRuntimeTest, LastUninitialiseRevokesClassObjects) {
  ProcessFactory factory;
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // Balances the fixture's only initialisation, so this is the last one for the thread and the
  // registration goes with it.
  CoUninitialize();
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // for TearDown
}

// A null output pointer gives E_POINTER, a null class object E_INVALIDARG. The refused
// registration must not keep a reference to the factory.
TEST_F(ComRuntimeTest, NullArgumentsAreRefused) {
  ProcessFactory factory;
  EXPECT_EQ(CoCreateInstance(CLSID_TestTagged, nullptr, CLSCTX_ALL, IID_ITagged, nullptr),
            E_POINTER);
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestTagged, &factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, nullptr),
            E_POINTER);
  uint32_t cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestTagged, nullptr, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(factory.refs, 1u);
}

}  // namespace

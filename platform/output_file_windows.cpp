#include <io.h>
#include <share.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/output_file.h"
#include "platform/utf16.h"

// The stream is in text mode: it turns each '\n' into "\r\n" itself.
const std::string_view OutputFile::kLineEnd = "\n";

namespace {

// Who holds a file open, for a second Tiklo that finds it held: a named
// shared memory of the session, named after the file's identity (so any
// spelling of its path, a link included, finds it), that goes with the last
// handle, a crashed holder's too.
struct OwnerRecord {
  DWORD processId;
  wchar_t program[MAX_PATH];  // the executable's file name, ended by a 0
};

std::wstring OwnerRecordName(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return L"";
  wchar_t name[80];
  swprintf(name, 80, L"Local\\Tiklo.owner.%08lX.%08lX%08lX", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);
  return name;
}

// Null when no record could be made: the file is written all the same, and
// a second Tiklo only cannot name the holder.
HANDLE MakeOwnerRecord(int fd) {
  const std::wstring name = OwnerRecordName(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  if (name.empty()) return nullptr;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(OwnerRecord), name.c_str());
  if (mapping == nullptr) return nullptr;
  auto* record = static_cast<OwnerRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (record == nullptr) {
    CloseHandle(mapping);
    return nullptr;
  }
  record->processId = GetCurrentProcessId();
  wchar_t path[MAX_PATH] = {};
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring program(path, size < MAX_PATH ? size : 0);
  const size_t slash = program.find_last_of(L"\\/");
  const std::wstring file = slash == std::wstring::npos ? program : program.substr(slash + 1);
  file.copy(record->program, MAX_PATH - 1);
  record->program[std::min<size_t>(file.size(), MAX_PATH - 1)] = L'\0';
  UnmapViewOfFile(record);
  return mapping;
}

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.pop_back();
  return utf8;
}

}  // namespace

int OutputFile::OpenNative(const char* path) {
  // The 8-bit names are UTF-8; an 8-bit path would be read in the process's
  // code page, so every character beyond ASCII would be mangled on disk.
  std::u16string widePath;
  if (!Utf8ToUtf16(path, &widePath)) return EINVAL;
  // A share violation (another open that writes) fails with EACCES.
  std::FILE* opened =
      _wfsopen(reinterpret_cast<const wchar_t*>(widePath.c_str()), L"at", _SH_DENYWR);
  if (opened == nullptr) return errno;
  // Unbuffered: bytes that a failed write left in the stream's own buffer
  // would otherwise reach the file at the close, after it was cut back.
  std::setvbuf(opened, nullptr, _IONBF, 0);
  stream = opened;
  fd = _fileno(opened);
  ownerRecord = MakeOwnerRecord(fd);
  return 0;
}

// One fwrite of whole lines. A failure cuts the file back to its length
// before this write: the text mode's CR LF make the bytes on disk no copy of
// `data`, so where a line of it ended is not known.
void OutputFile::WriteNative(const char* data, size_t size) {
  const __int64 before = _filelengthi64(fd);
  errno = 0;
  if (std::fwrite(data, 1, size, stream) != size || std::fflush(stream) != 0) {
    Fail(errno != 0 ? errno : EIO);
    std::clearerr(stream);
    if (before >= 0) _chsize_s(fd, before);
  }
}

void OutputFile::CloseNative() {
  if (std::fclose(stream) != 0) Fail(errno);
  stream = nullptr;
  fd = -1;
  if (ownerRecord != nullptr) CloseHandle(ownerRecord);
  ownerRecord = nullptr;
}

// Reading a file's identity asks for no access to its data, which no share
// mode denies.
OutputFile::Holder OutputFile::HolderNative(const char* path) {
  Holder holder;
  std::u16string widePath;
  if (!Utf8ToUtf16(path, &widePath)) return holder;
  const auto* name = reinterpret_cast<const wchar_t*>(widePath.c_str());
  const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file =
      CreateFileW(name, FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return holder;
  const std::wstring recordName = OwnerRecordName(file);
  CloseHandle(file);
  if (HANDLE mapping = recordName.empty()
                           ? nullptr
                           : OpenFileMappingW(FILE_MAP_READ, FALSE, recordName.c_str())) {
    if (const auto* record =
            static_cast<const OwnerRecord*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))) {
      holder.kind = Holder::kTiklo;
      holder.processId = record->processId;
      wchar_t program[MAX_PATH];
      std::copy(record->program, record->program + MAX_PATH, program);
      program[MAX_PATH - 1] = L'\0';
      holder.program = Utf8(program);
      UnmapViewOfFile(record);
    }
    CloseHandle(mapping);
    if (holder.kind == Holder::kTiklo) return holder;
  }
  // No Tiklo's record: a share violation is another program's open.
  file = CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
    holder.kind = Holder::kOtherProgram;
  }
  return holder;
}

// The stream shares no delete access: the file cannot be deleted while open.
bool OutputFile::DeletedNative() const { return false; }

int64_t OutputFile::LinesOnDisk() const {
  std::u16string widePath;
  if (!Utf8ToUtf16(name, &widePath)) return -1;
  std::FILE* in = _wfsopen(reinterpret_cast<const wchar_t*>(widePath.c_str()), L"rb", _SH_DENYNO);
  if (in == nullptr) return -1;
  int64_t lines = 0;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
    lines += std::count(chunk, chunk + n, '\n');
  const bool failedRead = std::ferror(in) != 0;
  std::fclose(in);
  return failedRead ? -1 : lines;
}

// The update run: InstallDir, the download sequence of TdownloadForm and the installation phase.
#include "downloadform.h"

#include <cstdio>
#include <limits>

#include "httpget.h"
#include "pathutil.h"
#include "runlog.h"
#include "platform.h"
#include "strutil.h"
#include "unzip.h"
#include "verify.h"

#ifndef NUBILON_VERSION
#define NUBILON_VERSION "unknown"
#endif

std::string InstallDir;
TdownloadForm* downloadForm = nullptr;

std::string InstallDirFor(const std::string& programFileName) {
  std::size_t slash = programFileName.rfind('\\');
  std::string dir = slash == std::string::npos ? std::string() : programFileName.substr(0, slash + 1);
  NormaliseDir(dir);
  return LowerStr(dir);
}

void SetUpInstallDir() { InstallDir = InstallDirFor(plat::ProgramFileName()); }

namespace {

plat::File runLock = plat::NoFile;  // held for the whole process; the system lets it go at the end
std::string removedAside;          // the moved-aside updater that BeginRun removed, for the log

std::string Join(const std::vector<std::string>& texts, const char* separator) {
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : separator) + t;
  return joined;
}

std::int64_t FileLength(const std::string& name) {
  const plat::File f = plat::OpenRead(name);
  const std::int64_t length = f == plat::NoFile ? 0 : plat::Length(f);
  plat::CloseFile(f);
  return length;
}

std::int32_t ClampToInt32(std::int64_t value) {
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value > hi ? hi : value < lo ? lo : value);
}

}  // namespace

bool BeginRun() {
  int error = plat::ErrorNone;
  runLock = plat::TakeLock(InstallDir + RunLockName, &error);
  if (runLock == plat::NoFile && error == plat::ErrorSharingViolation) return false;
  const std::string program = plat::ProgramFileName();
  SetRunningProgram(program);
  const std::string aside = MovedAsideName(program);
  if (plat::RemoveFile(aside)) removedAside = aside;
  // A download a killed run left half done; no other run can be writing it now.
  plat::RemoveFile(InstallDir + DownloadName);
  return true;
}

std::int32_t ProgressShare(std::int32_t totalSize, std::int32_t readed) {
  if (totalSize <= 0 || readed < 0) return 0;
  std::int64_t scaled = 1000 * static_cast<std::int64_t>(readed);
  std::int64_t q = scaled / totalSize;
  std::int64_t twiceRest = 2 * (scaled % totalSize);
  if (twiceRest > totalSize || (twiceRest == totalSize && (q & 1) != 0)) ++q;
  return ClampToInt32(q);
}

bool ListWordsStayInside(const std::string& archive, const std::string& folder) {
  // The archive is a plain file name; one made only of dots and blanks names no file of the folder.
  if (archive.find_first_of("\\/:") != std::string::npos) return false;
  if (!archive.empty() && archive.find_first_not_of(". ") == std::string::npos) return false;
  return !LeavesFolder(folder);
}

TdownloadForm::TdownloadForm(TFormWindow& window, TApplication& application, TProgressBar& progressBar1,
                             TProgressBar& progressBar2, THTTPGet& httpGet, TTimer& timer)
    : ProgressBar1(progressBar1),
      ProgressBar2(progressBar2),
      HTTPGet(httpGet),
      Timer(timer),
      window_(window),
      application_(application) {
  ProgressBar1.SetName("1");
  ProgressBar2.SetName("2");
  for (TProgressBar* bar : {&ProgressBar1, &ProgressBar2}) {
    bar->SetMin(0);
    bar->SetMax(100);
  }
  HTTPGet.AcceptTypes = FormSettings::AcceptTypes;
  HTTPGet.Agent = FormSettings::Agent;
  HTTPGet.BinaryData = FormSettings::BinaryData;
  HTTPGet.UseCache = FormSettings::UseCache;
  HTTPGet.WaitThread = FormSettings::WaitThread;
  HTTPGet.OnProgress = [this](TObject* s, std::int32_t total, std::int32_t readed) {
    HTTPGetProgress(s, total, readed);
  };
  HTTPGet.OnDoneFile = [this](TObject* s, const std::string& name, std::int32_t size) {
    HTTPGetDoneFile(s, name, size);
  };
  HTTPGet.OnError = [this](TObject* s) { HTTPGetError(s); };
  FPublicKey = UpdatePublicKey();
  Timer.SetEnabled(true);
}

void TdownloadForm::FormShow(TObject*) {
  const int params = application_.ParamCount();
  RunLog(std::string("start: version ") + NUBILON_VERSION + ", " +
         (params == 0 ? std::string("downloads and installation")
                      : "installation of what is there (" + std::to_string(params) + " parameters)") +
         ", folder " + InstallDir);
  if (!removedAside.empty()) RunLog("the updater replaced by the last run removed: " + removedAside);
  std::string alternative = InstallDir + AlternativeListName;
  std::string list = InstallDir + UpdateListName;
  if (plat::FileExists(alternative)) {
    if (RenameIfExists(alternative, list)) {
      RunLog(std::string("list: ") + AlternativeListName + " took the name " + UpdateListName);
    }
    // A signature belongs to its list: once the alternative bears the list's name, its signature bears the
    // signature's name; without one the old signature goes too, since the list it signed is gone.
    if (!plat::FileExists(alternative) && !RenameIfExists(alternative + SignatureSuffix, list + SignatureSuffix)) {
      plat::RemoveFile(list + SignatureSuffix);
    }
  }
  if (plat::FileExists(list)) {
    // The lines used are the very bytes whose signature was checked.
    std::string text;
    std::string detail;
    if (!ReadTextFile(list, text)) {
      // The list is there but unreadable: say so, then stay idle as with an empty list.
      FUpdateList.clear();
      RunLog("list " + list + ": cannot be read");
      plat::ShowMessageBox(list + UnreadableSuffix);
    } else if (!FPublicKey.empty() && !AcceptSignedList(list, text, FPublicKey, detail)) {
      // Nothing of a list that may be forged is used: nothing is fetched or installed, and the installed version
      // is started as it is.
      RunLog(list + " refused: " + detail);
      Timer.SetEnabled(false);
      plat::ShowMessageBox(list + BadSignatureSuffix);
      HandOver();
      return;
    } else {
      if (!FPublicKey.empty()) RunLog(list + ": " + detail);
      SplitLines(text, FUpdateList);
      RunLog("list " + list + ": " + std::to_string(FUpdateList.size()) + " lines");
    }
    FProgressBase = 0;
    FItemIndex = -1;
    return;
  }
  RunLog("list " + list + ": not found");
  Timer.SetEnabled(false);
  plat::ShowMessageBox(list + NotFoundSuffix);
  window_.Close();
}

void TdownloadForm::TimerTimer(TObject*) { StartDownLoad(); }

void TdownloadForm::StartDownLoad() {
  Timer.SetEnabled(false);
  ++FItemIndex;
  if (FUpdateList.empty()) return;
  bool download = application_.ParamCount() == 0;
  if (download && FItemIndex < static_cast<std::int64_t>(FUpdateList.size())) {
    const std::string& line = FUpdateList[static_cast<std::size_t>(FItemIndex)];
    std::string archive = GetWord(line, 3);
    const bool inside = ListWordsStayInside(archive, GetWord(line, 4));
    if (!inside || !LineTaken(line)) {
      // Not fetched at all; the run goes on as after a failed download.
      RunLog("line " + std::to_string(FItemIndex + 1) +
             (inside ? ": no SHA-256, skipped: " : ": leads out of the installation folder, skipped: ") + line);
      NextLine();
      return;
    }
    HTTPGet.URL = UpdateServerHost() + ServerPath + archive;
    // A free name takes the download straight away (a line without archive names the installation folder itself,
    // a file no transfer can make). Under a name that is taken, the download is written beside it first and
    // takes the name only once it is over, and only where that destroys nothing (TakeOverDownload).
    const std::string target = InstallDir + archive;
    viaTemporary_ = !archive.empty() && (plat::FileExists(target) || plat::FolderExists(target));
    HTTPGet.FileName = viaTemporary_ ? InstallDir + DownloadName : target;
    if (!viaTemporary_ && !archive.empty()) downloaded_.push_back(LowerStr(archive));
    downloadStart_ = plat::TickCount();
    // With its size in the list, a longer body is cut off as a failed download rather than filling the disk.
    const std::int64_t size = ArchiveCheckOf(line).size;
    HTTPGet.MaxSize = size > 0 ? size : 0;
    HTTPGet.GetFile();
    return;
  }
  if (download) {
    ProgressBar1.SetVisible(false);
    window_.Hide();
  }
  RunInstallation();
}

void TdownloadForm::HTTPGetProgress(TObject*, std::int32_t totalSize, std::int32_t readed) {
  ProgressBar1.SetMax(totalSize);
  ProgressBar1.SetPosition(readed);
  ProgressBar2.SetMax(ClampToInt32(static_cast<std::int64_t>(FUpdateList.size()) * 1000));
  ProgressBar2.SetPosition(ClampToInt32(static_cast<std::int64_t>(FProgressBase) + ProgressShare(totalSize, readed)));
}

void TdownloadForm::HTTPGetDoneFile(TObject*, const std::string&, std::int32_t) {
  TakeOverDownload(true);
  NextLine();
}

void TdownloadForm::HTTPGetError(TObject*) {
  TakeOverDownload(false);
  NextLine();
}

void TdownloadForm::NextLine() {
  FProgressBase = ProgressBar2.Position();
  ProgressBar1.SetPosition(0);
  Timer.SetEnabled(true);
}

std::string LoggedAddress(const std::string& url) {
  const HttpAddress address = SplitURL(url);
  const std::size_t at = address.host.rfind('@');
  return "http://" + (at == std::string::npos ? address.host : "***" + address.host.substr(at)) + address.path;
}

bool TdownloadForm::DownloadedThisRun(const std::string& archive) const {
  const std::string name = LowerStr(archive);
  for (const std::string& d : downloaded_) {
    if (d == name) return true;
  }
  return false;
}

void TdownloadForm::TakeOverDownload(bool succeeded) {
  if (FItemIndex < 0 || FItemIndex >= static_cast<std::int64_t>(FUpdateList.size())) return;
  const std::string archive = GetWord(FUpdateList[static_cast<std::size_t>(FItemIndex)], 3);
  const std::string stored = HTTPGet.FileName;
  const bool any = !archive.empty() && plat::FileExists(stored);
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "HTTP %ld, %lld bytes, %.1f s, ", static_cast<long>(HTTPGet.StatusCode),
                static_cast<long long>(any ? FileLength(stored) : 0),
                static_cast<double>(plat::TickCount() - downloadStart_) / 1000.0);
  const std::string event =
      "download " + LoggedAddress(HTTPGet.URL) + ": " + numbers + (succeeded ? "complete" : "failed");
  if (!any || !viaTemporary_) {
    RunLog(event + (archive.empty() ? "; the line names no archive" : any ? "" : "; nothing stored"));
    return;
  }
  // What the transfer left takes the archive's name (a failed one too: the installation phase deals with it)
  // only where that destroys nothing: an archive, or what a download of this run left there. Any other file
  // under that name (the main program, a library, the list itself) stays as it is.
  const std::string target = InstallDir + archive;
  const bool free = !plat::FileExists(target) && !plat::FolderExists(target);
  if (!free && !DownloadedThisRun(archive) && !IsZipArchive(target)) {
    RunLog(event + "; not stored: " + archive + " is a file of the installation and no archive");
  } else if (plat::RenameReplace(stored, target)) {
    if (!DownloadedThisRun(archive)) downloaded_.push_back(LowerStr(archive));
    RunLog(event + "; stored as " + archive);
    return;
  } else {
    RunLog(event + "; not stored: " + archive + " cannot be replaced");
  }
  plat::RemoveFile(stored);
}

void TdownloadForm::RunInstallation() {
  installing_ = true;
  for (const std::string& line : FUpdateList) {
    std::string folder = GetWord(line, 4);
    std::string archive = GetWord(line, 3);
    if (!LineTaken(line)) {
      RunLog(archive + " skipped: its line has no SHA-256");
      continue;
    }
    const ArchiveCheck check = ArchiveCheckOf(line);
    InstallComponent(archive, folder, &check);
  }
  HandOver();
}

void TdownloadForm::HandOver() {
  const std::string program = InstallDir + MainProgramName;
  RunLog("main program started: " + program + (plat::FileExists(program) ? "" : " (the file is missing)"));
  StartProgram(program, std::string(), InstallDir, StartShowCommand);
  handedOver_ = true;
  window_.Close();
}

bool TdownloadForm::LineTaken(const std::string& line) const {
  return FPublicKey.empty() || ArchiveCheckOf(line).hasHash;
}

void TdownloadForm::InstallComponent(const std::string& archive, const std::string& folder,
                                     const ArchiveCheck* check) {
  if (!ListWordsStayInside(archive, folder)) return;
  std::string path = InstallDir + archive;
  application_.ProcessMessages();
  if (!plat::FileExists(path)) {
    if (!archive.empty()) RunLog("archive " + archive + ": not there, line skipped");
    application_.ProcessMessages();
    return;
  }
  const bool zip = IsZipArchive(path);
  if (!zip && !DownloadedThisRun(archive)) {
    // A file of the installation that the line happens to name (the main program, the list itself): there is
    // nothing to unpack in it, and deleting it, as the phase deletes every archive, would destroy it.
    RunLog("archive " + archive + ": no archive and not downloaded by this run, left as it is");
    application_.ProcessMessages();
    return;
  }
  // The whole archive is checked before a byte of it is unpacked: a swapped or damaged download is not half
  // installed.
  bool passed = true;
  if (check != nullptr && check->hasHash) {
    const ArchiveVerdict verdict = CheckArchive(path, *check, [this] { application_.ProcessMessages(); });
    RunLog(archive + " " + ArchiveVerdictText(verdict));
    passed = verdict == ArchiveVerdict::Matches;
  }
  ArchiveReport report;
  if (passed) {
    if (!folder.empty()) CreateDirChain(InstallDir + folder);
    UnzipArchive(path, InstallDir + folder, &report);
    application_.ProcessMessages();
  }
  const bool erased = EraseFile(path);
  if (!passed) plat::ShowMessageBox(archive + FailedCheckSuffix);
  std::string event = "archive " + archive + " into " + InstallDir + folder + ": ";
  if (!passed) {
    event += "not installed";
  } else if (zip) {
    ++installed_;
    event += std::to_string(report.extracted) + " extracted, " + std::to_string(report.failed) + " failed";
  } else {
    event += "no ZIP archive";
  }
  if (!report.messages.empty()) event += "; messages: " + Join(report.messages, " / ");
  RunLog(event + (erased ? "; deleted" : "; could not be deleted"));
  application_.ProcessMessages();
}

void TdownloadForm::Ended() {
  if (handedOver_) {
    RunLog("end: " + std::to_string(installed_) + " archive(s) installed");
  } else {
    RunLog("end: the window was closed before the installation");
  }
}

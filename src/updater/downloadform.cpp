// The update run: InstallDir, the download sequence of TdownloadForm and the installation phase.
#include "downloadform.h"

#include <limits>

#include "httpget.h"
#include "pathutil.h"
#include "runlog.h"
#include "platform.h"
#include "strutil.h"
#include "unzip.h"
#include "verify.h"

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

std::int32_t ClampToInt32(std::int64_t value) {
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value > hi ? hi : value < lo ? lo : value);
}

}  // namespace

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
  std::string alternative = InstallDir + AlternativeListName;
  std::string list = InstallDir + UpdateListName;
  if (plat::FileExists(alternative)) {
    RenameIfExists(alternative, list);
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
    }
    FProgressBase = 0;
    FItemIndex = -1;
    return;
  }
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
    if (!ListWordsStayInside(archive, GetWord(line, 4)) || !LineTaken(line)) {
      // Not fetched at all; the run goes on as after a failed download.
      HTTPGetError(nullptr);
      return;
    }
    HTTPGet.URL = UpdateServerHost() + ServerPath + archive;
    HTTPGet.FileName = InstallDir + archive;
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
  FProgressBase = ProgressBar2.Position();
  ProgressBar1.SetPosition(0);
  Timer.SetEnabled(true);
}

void TdownloadForm::HTTPGetError(TObject* sender) { HTTPGetDoneFile(sender, std::string(), 0); }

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
  StartProgram(InstallDir + MainProgramName, std::string(), InstallDir, StartShowCommand);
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
  if (plat::FileExists(path)) {
    // The whole archive is checked before a byte of it is unpacked: a swapped or damaged download is not half
    // installed.
    bool passed = true;
    if (check != nullptr && check->hasHash) {
      const ArchiveVerdict verdict = CheckArchive(path, *check, [this] { application_.ProcessMessages(); });
      RunLog(archive + " " + ArchiveVerdictText(verdict));
      passed = verdict == ArchiveVerdict::Matches;
    }
    if (passed) {
      if (!folder.empty()) CreateDirChain(InstallDir + folder);
      UnzipArchive(path, InstallDir + folder);
      application_.ProcessMessages();
    }
    EraseFile(path);
    if (!passed) plat::ShowMessageBox(archive + FailedCheckSuffix);
  }
  application_.ProcessMessages();
}

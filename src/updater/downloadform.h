// The update run: the installation folder, the download window TdownloadForm and the installation phase.
//
// Written once against the toolkit stand-ins (toolkit.h); each front end supplies the real window, bars, timer,
// application and THTTPGet, wires the timer to TimerTimer and the window's show to FormShow, and reads the stored
// settings below. Everything here runs on the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit.h"

struct ArchiveCheck;

// ---- The installation folder -----------------------------------------------------------------------------------

// The folder of the running program, ending with a backslash, in lower case. Set once by SetUpInstallDir before
// the window exists; read by everything that forms a file name.
extern std::string InstallDir;

// The installation folder for a program file name: the text up to and including its last backslash, made
// absolute and lower case. (Cutting at the first dot of the path instead would move C:\Prog.V2\Nubilon\ to C:\.)
std::string InstallDirFor(const std::string& programFileName);
// InstallDir := InstallDirFor(plat::ProgramFileName()).
void SetUpInstallDir();

// The start of a run, after SetUpInstallDir and before the window: takes the folder's run lock, which the system
// holds until the process ends, names the program's own file to the extraction (so that an archive may replace
// the updater) and removes the file an earlier self-update moved aside (one still in use stays for a later start).
// False when another updater holds the lock: this one must then end at once, having touched nothing. A lock that
// cannot be made at all (a read-only folder) does not stop the run.
bool BeginRun();

// ---- The window's stored settings (both front ends build the window from these) -------------------------------

namespace FormSettings {
constexpr const char* Caption = "Downloading Nubilon Program Components ...";
constexpr int ClientWidth = 330;
constexpr int ClientHeight = 32;
constexpr int ProgressBarHeight = 16;  // each of the two bars; the second fills the rest of the client area
constexpr const char* FontName = "MS Sans Serif";
constexpr int FontHeight = -11;
constexpr std::uint32_t TimerInterval = TTimer::DefaultInterval;
constexpr const char* AcceptTypes = "*/*";
constexpr const char* Agent = "Nubilon HTTPGet";
constexpr bool BinaryData = false;
constexpr bool UseCache = false;
constexpr bool WaitThread = false;
}  // namespace FormSettings

// Fixed names of the run.
constexpr const char* UpdateListName = "update.txt";
constexpr const char* AlternativeListName = "update_Varnok.txt";
constexpr const char* NotFoundSuffix = " nicht gefunden!";
constexpr const char* UnreadableSuffix = " konnte nicht gelesen werden!";
// A program built with a publisher's key refuses a list whose signature does not hold (InstallDir + list name +
// this), and an archive that fails its check against list words 5 and 6 (archive name + this).
constexpr const char* BadSignatureSuffix = " ist nicht korrekt signiert, es wird nichts installiert!";
constexpr const char* FailedCheckSuffix = " hat die Pr\xFC" "fung nicht bestanden und wurde nicht installiert!";
constexpr const char* ServerPath = "/updates/";
constexpr const char* MainProgramName = "nubilon.exe";
constexpr const char* RunLockName = "update.lock";
// A download whose archive name is taken goes to this file first; the name takes it over only when that destroys
// nothing (see TdownloadForm::TakeOverDownload).
constexpr const char* DownloadName = "update.download";
constexpr int StartShowCommand = 5;  // SW_SHOW: the main program opens its window normally

// ---- Helpers of the run's arithmetic and list words ------------------------------------------------------------

// 1000 * readed / totalSize to the nearest integer, a half to the even neighbour, in 64-bit so that no file size
// overflows; 0 when totalSize is not positive (no length announced) or readed is negative.
std::int32_t ProgressShare(std::int32_t totalSize, std::int32_t readed);

// Whether a line's archive name A and target folder S keep every name they form inside InstallDir. A must be a
// plain file name (no "\", "/" or ":", and not made only of dots and blanks); S must not be absolute, have a
// drive, or have a component made only of dots and blanks with two dots or more. Empty A and S are accepted
// (an empty A is the line without archive, which runs on harmlessly).
bool ListWordsStayInside(const std::string& archive, const std::string& folder);

// The download address as the run log shows it: "http://" + url, with a user name and password written into the
// host part ("user:secret@host") replaced by "***", so that the log never holds a secret.
std::string LoggedAddress(const std::string& url);

// ---- The window ------------------------------------------------------------------------------------------------

class TdownloadForm : public TObject {
 public:
  // The components are the front end's; the form applies its stored settings to them (bars Min 0 Max 100 named
  // "1" and "2", the HTTPGet settings and event handlers) and enables the timer, which runs from creation.
  TdownloadForm(TFormWindow& window, TApplication& application, TProgressBar& progressBar1,
                TProgressBar& progressBar2, THTTPGet& httpGet, TTimer& timer);

  TProgressBar& ProgressBar1;
  TProgressBar& ProgressBar2;
  THTTPGet& HTTPGet;
  TTimer& Timer;

  std::int32_t FProgressBase = 0;
  std::vector<std::string> FUpdateList;
  std::int32_t FItemIndex = -1;
  // The publisher's public key (base64 line) lists must be signed with; empty: unsigned lists are taken. Set from
  // the build (UpdatePublicKey) when the form is created; unit tests set it directly.
  std::string FPublicKey;

  void FormShow(TObject* sender);
  void TimerTimer(TObject* sender);
  void StartDownLoad();
  void HTTPGetProgress(TObject* sender, std::int32_t totalSize, std::int32_t readed);
  void HTTPGetDoneFile(TObject* sender, const std::string& fileName, std::int32_t fileSize);
  void HTTPGetError(TObject* sender);
  // check: list words 5 and 6 of the line (see verify.h); nullptr or one without a hash installs unchecked.
  void InstallComponent(const std::string& archive, const std::string& folder, const ArchiveCheck* check = nullptr);
  // The front end calls this once its message loop has ended: the run log's last line for the run.
  void Ended();

  // True from the start of the installation phase: the front end then lets a close command wait until the phase
  // has closed the window itself. Safe to read from a signal handler or another thread.
  bool Installing() const { return installing_.load(); }

 private:
  void RunInstallation();
  // Whether the line may be used at all: with a key only lines that carry a valid SHA-256 (word 5).
  bool LineTaken(const std::string& line) const;
  // The main program takes over and the window closes, which ends the updater.
  void HandOver();
  void NextLine();
  void TakeOverDownload(bool succeeded);
  bool DownloadedThisRun(const std::string& archive) const;

  TFormWindow& window_;
  TApplication& application_;
  std::atomic<bool> installing_{false};
  std::vector<std::string> downloaded_;  // archive names (lower case) that a download of this run left
  std::uint32_t downloadStart_ = 0;      // tick count when the current download was started
  bool viaTemporary_ = false;            // the current download goes to DownloadName, its name being taken
  int installed_ = 0;                    // archives the installation phase unpacked
  bool handedOver_ = false;              // the run handed over to the main program
};

// The one window of the process; the front end sets it once it has created the form.
extern TdownloadForm* downloadForm;

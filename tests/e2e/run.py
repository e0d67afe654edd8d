#!/usr/bin/env python3
# Runs one end-to-end scenario of scenarios.py against an updater executable through a launcher.
#
# Usage: run.py --launcher native|wine --updater PATH --address 127.0.0.N --scenario NAME [--work DIR]
#
# A launcher is a module tests/e2e/<name>_launcher.py with this interface (all paths are host paths):
#   NAME                       "native" or "wine"
#   updater_name() -> str      the file name the updater copy gets in the installation folder
#   install_standin(folder)    puts the main program stand-in "nubilon.exe" into folder; when the updater starts
#                              it, it appends its working folder as one line to the file named by the environment
#                              variable NUBILON_STANDIN_LOG (in env_path form), and ends at once
#   env_path(path) -> str      how a host path must be written in an environment variable for the updater
#                              (NUBILON_MESSAGE_LOG, NUBILON_PROGRESS_LOG, NUBILON_STANDIN_LOG)
#   recorded_folder(line) -> Path   the host folder for a line the stand-in wrote
#   install_dir_text(folder) -> str the updater's InstallDir for a host folder (e.g. "z:\\tmp\\x\\")
#   start(exe, args, env, cwd) -> subprocess.Popen   starts the updater copy (env is complete, not a delta);
#                              stdin must not be a terminal, stdout/stderr captured
#   close(proc)                the user's close command of the window (native: SIGINT)
#   stop(proc)                 kills the run after a timeout; returns once it is gone
# The runner owns the server, the folders and every check; a launcher only starts and stops the program.

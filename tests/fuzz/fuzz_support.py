"""Running the payload fuzz target on single inputs and reading its verdict."""
import os
import re
import subprocess

import wine
from checks import equal, ok

FUZZ = os.path.join(wine.SOURCE, "fuzz")
REGRESSIONS = os.path.join(FUZZ, "regressions")
# The sanitizers stop at the first finding and say so on stderr.
SANITIZER_ENV = {"ASAN_OPTIONS": "abort_on_error=0:detect_leaks=1:allocator_may_return_null=1",
                 "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}


# Regression payloads that take seconds per run: replayed by fuzz_regressions,
# but no starting input for the bounded fuzz, whose mutations of them would each take
# as long (and could pass its per-input timeout on a busy machine).
SLOW_REGRESSIONS = {"many-one-byte-items-in-one-block.0", "packed-header-items-without-names.16",
                    "packed-header-folders-beyond-their-bytes.16"}


def verdict(target, path):
    """(result, stage, item) as the target reports it, or the finding's first
    line when the run failed."""
    env = dict(os.environ, PAYLOAD_FUZZ_VERDICT="1", **SANITIZER_ENV)
    done = subprocess.run([target, "-runs=1", path], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace", timeout=300)
    lines = [l for l in done.stdout.splitlines() if l.startswith("verdict ")]
    if done.returncode != 0 or not lines:
        finding = [l for l in done.stderr.splitlines()
                   if "ERROR:" in l or "runtime error" in l or "no decoder result" in l or "still allocated" in l
                   or "not set by the header" in l]
        return (finding or ["exit code %d" % done.returncode])[0]
    result, stage, item = lines[0].split()[1:]
    return int(result), int(stage), int(item)


def largest_allocation(target, path):
    """((result, stage, item), bytes of the largest single request) as the
    target reports them, or (the finding's first line, None)."""
    env = dict(os.environ, PAYLOAD_FUZZ_VERDICT="1", **SANITIZER_ENV)
    done = subprocess.run([target, "-runs=1", path], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace", timeout=300)
    fields = {l.split()[0]: l.split()[1:] for l in done.stdout.splitlines() if l.startswith(("verdict ", "largest-"))}
    if done.returncode != 0 or "verdict" not in fields or "largest-allocation" not in fields:
        return verdict(target, path), None
    return tuple(int(v) for v in fields["verdict"]), int(fields["largest-allocation"][0])


def bounded_run(target, work, corpus, runs, max_len, timeout, finding_words):
    """Runs target for a fixed number of runs from corpus, always the same random sequence,
    prints its figures and checks that it ran them all without a finding: a
    sanitizer report, or a line holding one of finding_words."""
    env = dict(os.environ, **SANITIZER_ENV)
    done = subprocess.run([target, "-runs=%d" % runs, "-max_len=%d" % max_len, "-timeout=%d" % timeout,
                           "-rss_limit_mb=2048", "-seed=1", "-print_final_stats=1", "-artifact_prefix=" + work + "/",
                           corpus],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", done.stdout, re.M))
    cov = re.findall(r"cov: (\d+)", done.stdout)
    print("executions %s, exec/s %s, coverage %s, peak rss %s MB" % (
        stats.get("number_of_executed_units"), stats.get("average_exec_per_sec"), cov[-1] if cov else "?",
        stats.get("peak_rss_mb")))
    words = ("ERROR:", "runtime error") + tuple(finding_words)
    findings = [l for l in done.stdout.splitlines() if any(w in l for w in words)]
    equal(findings, [], "findings")
    equal(done.returncode, 0, "fuzzer's exit code")
    ok(int(stats.get("number_of_executed_units", 0)) >= runs, "ran %s of %d", stats.get("number_of_executed_units"),
       runs)

#!/usr/bin/python3
"""Prints the skipped tests of ctest's JUnit reports, one line each with the
reason the test gave ("  Suite.Test: needs root and the account nobody").

    skipped_tests.py REPORT.xml...

A GoogleTest test that skips prints "<file>:<line>: Skipped", its reason on
the lines after, then "[  SKIPPED ]"; ctest counts it as skipped and keeps
that output in the report.
"""
import re
import sys
import xml.etree.ElementTree as ET

REASON = re.compile(r": Skipped\n(.*?)\n?\[  SKIPPED \]", re.S)

for report in sys.argv[1:]:
    try:
        cases = ET.parse(report).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print("  (no report %s: %s)" % (report, e))
        continue
    for case in cases:
        out = case.findtext("system-out") or ""
        skipped = case.find("skipped") is not None or case.get("status") == "notrun"
        if not skipped and "[  SKIPPED ]" not in out:
            continue
        if case.find("failure") is not None:
            continue
        # A SCOPED_TRACE adds its lines after the reason.
        reasons = [" ".join(r.split("\nGoogle Test trace:")[0].split()) for r in REASON.findall(out)]
        print("  %s: %s" % (case.get("name"), "; ".join(r for r in reasons if r) or "(no reason given)"))

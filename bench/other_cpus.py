#!/usr/bin/env python3
"""Prints the CPUs this process may use apart from those of the CPU list given
(the proxies'), or all of them when none is left (a machine with 2 CPUs):
where the bench scripts put the load generator and backends by default."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

mine = sorted(os.sched_getaffinity(0))
proxy = set(driver.parse_cpus(sys.argv[1]))
print(driver.cpu_text([c for c in mine if c not in proxy] or mine))

#!/usr/bin/env python3
"""Reads Prometheus text exposition on standard input with the official
client's parser and prints what it found as JSON, for camhost's metrics
test: [{"name", "type", "help", "samples": [{"name", "labels", "value"}]}].
NaN values become null (JSON has no NaN)."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    families = []
    for family in text_string_to_metric_families(sys.stdin.read()):
        families.append({
            "name": family.name,
            "type": family.type,
            "help": family.documentation,
            "samples": [{"name": s.name, "labels": s.labels,
                         "value": None if math.isnan(s.value) else s.value} for s in family.samples],
        })
    json.dump(families, sys.stdout)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
echo "make_release: not written yet" >&2
exit 1

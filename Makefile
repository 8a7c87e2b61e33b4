# Convenience targets; each calls a script in scripts/ that installs what it needs.
.PHONY: test build demo bench clean crash faults badinput stop powercut campaign-build fuzz
test:
	bash scripts/test.sh
build:
	bash scripts/deps.sh && cmake --preset debug && cmake --build --preset debug
fuzz:
	bash scripts/fuzz.sh $(SECONDS)
demo:
	bash scripts/demo.sh
# A benchmark, not a test: QUICK=1 for the short form, PROFILE=perf to profile,
# BENCH_DIR=/dev/shm for working folders in memory.
bench:
	QUICK=$(QUICK) PROFILE=$(PROFILE) BENCH_DIR=$(BENCH_DIR) bash bench/run.sh
clean:
	rm -rf build demo

# Reliability campaigns against zrnsim on 127.0.0.1 (scripts/campaigns/).
FILES ?= 500
KILLS ?= 50
STOPS ?= 50
CUTS ?= 50
campaign-build:
	bash scripts/deps.sh && cmake --preset debug >/dev/null && cmake --build --preset debug --target zrnagent zrnsim
crash: campaign-build
	python3 scripts/campaigns/crash.py --files $(FILES) --kills $(KILLS)
faults: campaign-build
	python3 scripts/campaigns/faults.py
badinput: campaign-build
	python3 scripts/campaigns/badinput.py
stop: campaign-build
	python3 scripts/campaigns/stop.py --stops $(STOPS)
# Power cuts under the agent's folders (root: an ext4 loop image and a FUSE
# model; MODEL=ext4 or MODEL=strict for one of them).
MODEL ?= both
powercut: campaign-build
	python3 scripts/campaigns/powercut.py --model $(MODEL) --cuts $(CUTS)

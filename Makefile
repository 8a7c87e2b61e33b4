# Convenience targets; each calls a script in scripts/ that installs what it needs.
.PHONY: test build demo clean
test:
	bash scripts/test.sh
build:
	bash scripts/deps.sh && cmake --preset debug && cmake --build --preset debug
demo:
	bash scripts/demo.sh
clean:
	rm -rf build demo

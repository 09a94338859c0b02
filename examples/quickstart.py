"""A first look at the engine from Python."""

import ralo_sdk


def main() -> None:
    print(f"ralo_sdk {ralo_sdk.__version__}")


if __name__ == "__main__":
    main()

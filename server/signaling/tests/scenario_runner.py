"""Runs scenario coroutines one after the other, each bounded, naming the one that fails."""

import asyncio
import sys


def run_all(*scenarios, limit=30):
    async def main():
        for scenario in scenarios:
            try:
                await asyncio.wait_for(scenario(), limit)
            except BaseException as e:
                print(f"{scenario.__name__}: {type(e).__name__}: {e}", file=sys.stderr)
                raise
            print(f"{scenario.__name__}: ok")

    asyncio.run(main())

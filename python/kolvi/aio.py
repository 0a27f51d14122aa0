"""asyncio: not yet."""

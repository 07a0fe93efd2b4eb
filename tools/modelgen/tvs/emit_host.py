"""The host emitter: the service host's table of a schema's services (see emit_service)."""

from .emit_service import emit_host as emit  # noqa: F401

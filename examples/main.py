"""The main job on the embedded sample market."""
import tavrik
import tavrik.exception

print("tavrik", tavrik.__name__, "loaded from", tavrik.__file__)

# The texts of the wrappers' argument-count and overload errors, as tests expect them.


def overloads(wrapper, owner, *prototypes):
    """No form of the overloaded method `wrapper` fits; each prototype is a member of
    Remote::`owner`."""
    return (f"Wrong number or type of arguments for overloaded function '{wrapper}'.\n"
            "  Possible C/C++ prototypes are:\n"
            + "".join(f"    Remote::{owner}::{p}\n" for p in prototypes))


def too_many(wrapper, most, got, overload_text):
    return f"{wrapper} expected at most {most} arguments, got {got}\nAdditional information:\n" + overload_text


def assert_refused(host, obj, wire_name, method, args, error, text):
    """obj.method(*args) raises `error` with `text` (any text for None) and sends nothing
    to the host for the object it knows as `wire_name`."""
    import pytest
    with pytest.raises(error) as caught:
        getattr(obj, method)(*args)
    if text is not None:
        assert str(caught.value) == text
    assert host.sent(wire_name) == []

import threading
import time

import pytest

from vistrel.render.local_server.local_resource_container import LocalResourceContainer
from vistrel.render.local_server.local_storage import LocalStorage
from vistrel.render.local_server.utils import add_share_data, get_resource, update_resource


def test_containers_and_handles():
    record = {"k": 1}
    box = LocalResourceContainer(record, "store-a")
    LocalStorage().add_resource(box)
    found = LocalStorage().get_resource("store-a")
    assert found is box and found.unwrap() is record
    assert LocalStorage().get_resource("store-b") is None
    second = LocalResourceContainer({"k": 2}, id="store-a")
    LocalStorage().add_resource(second)
    assert LocalStorage.resources["store-a"] is second


def test_default_id_is_one():
    first, second = LocalResourceContainer("x"), LocalResourceContainer("y")
    LocalStorage().add_resource(first)
    LocalStorage().add_resource(second)
    assert first.id == "1" and LocalStorage().get_resource("1") is second


def test_records_are_shared_not_copied():
    record = {"func": None, "link_id": "c1"}
    add_share_data(id="rec-a", data=record)
    assert get_resource("rec-a") is record
    record["later"] = True
    assert get_resource("rec-a")["later"] is True
    update_resource("rec-a", {"selected": [1, 2]})
    assert record == {"func": None, "link_id": "c1", "later": True, "selected": [1, 2]}
    assert get_resource("rec-a") is record
    update_resource("rec-a", {})
    assert get_resource("rec-a") is record
    add_share_data("rec-a", {"new": 1})
    assert get_resource("rec-a") == {"new": 1}


def test_missing_ids_raise_attribute_error_and_create_nothing():
    with pytest.raises(AttributeError, match="add_share_data"):
        get_resource("rec-never")
    with pytest.raises(AttributeError):
        update_resource("rec-never", {"a": 1})
    assert "rec-never" not in LocalStorage.resources
    add_share_data("7", "text")
    with pytest.raises(AttributeError):
        get_resource(7)


@pytest.mark.parametrize(
    "record, new, error",
    [({"a": 1}, ["not", "a", "mapping"], AttributeError), ((1, 2), {"a": 1}, TypeError)],
)
def test_failed_merges_leave_the_record(record, new, error):
    add_share_data("rec-bad", record)
    with pytest.raises(error):
        update_resource("rec-bad", new)
    assert get_resource("rec-bad") is record


def test_merges_wait_for_a_reader_holding_the_lock():
    """A reader that walks a record under the store's lock never sees it
    change size, while other threads merge new entries into it."""
    record = {"seed": 0}
    add_share_data("rec-busy", record)
    errors = []
    stop = time.monotonic() + 1.0

    def writer(n):
        i = 0
        while time.monotonic() < stop:
            update_resource("rec-busy", {f"w{n}-{i}": i})
            i += 1

    def reader():
        try:
            while time.monotonic() < stop:
                with LocalStorage.lock:
                    for _ in record:
                        time.sleep(0)  # lets the writers run mid-walk
        except RuntimeError as e:
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(3)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(record) > 10


def test_a_callback_may_use_the_store_inside_the_lock():
    done = threading.Event()

    def other_thread():
        with LocalStorage.lock:
            add_share_data("rec-inner", {"x": 1})
            update_resource("rec-inner", {"y": 2})
        done.set()

    t = threading.Thread(target=other_thread)
    t.start()
    t.join(5)
    assert done.is_set() and get_resource("rec-inner") == {"x": 1, "y": 2}

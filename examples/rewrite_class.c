/*
 * rewrite_class: reads one class file, has vellox insert calls to the tracker
 * methods named on the command line, and writes the rewritten class next to
 * the input (Name.class -> Name.rewritten.class). Prints the method list that
 * the library reports and the sizes.
 *
 *   rewrite_class [-n NUMBER] [-call NAME] [-return NAME] [-objinit NAME]
 *                 [-newarray NAME] TRACKER_CLASS CLASS_FILE
 *
 * Exit status: 0 rewritten, 1 bad usage or a file that cannot be read or
 * written, 2 not a class file, 3 a class that needs no change.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vellox.h>

enum { status_rewritten = 0, status_failure = 1, status_not_a_class = 2, status_unchanged = 3 };

static const char* program = "rewrite_class";

static void usage(void) {
    fprintf(stderr,
            "usage: %s [-n NUMBER] [-call NAME] [-return NAME] [-objinit NAME]\n"
            "       [-newarray NAME] TRACKER_CLASS CLASS_FILE\n",
            program);
}

/* Reads a whole file into a malloc'ed block; null (with a message) on failure. */
static uint8_t* read_file(const char* path, int32_t* length) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "%s: cannot open %s: %s\n", program, path, strerror(errno));
        return NULL;
    }
    /* vellox takes a signed 32-bit length; no class file comes near 1 GiB. */
    const size_t largest = (size_t)1 << 30;
    size_t capacity = 4096, used = 0, got;
    uint8_t* data = malloc(capacity);
    while (data && (got = fread(data + used, 1, capacity - used, file)) > 0) {
        used += got;
        if (used < capacity) continue;
        uint8_t* larger = capacity < largest ? realloc(data, capacity * 2) : NULL;
        if (!larger) free(data);
        data = larger;
        capacity *= 2;
    }
    int failed = !data || ferror(file);
    fclose(file);
    if (failed) {
        fprintf(stderr, "%s: cannot read %s\n", program, path);
        free(data);
        return NULL;
    }
    *length = (int32_t)used;
    return data;
}

static int write_file(const char* path, const uint8_t* data, int32_t length) {
    FILE* file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "%s: cannot create %s: %s\n", program, path, strerror(errno));
        return 0;
    }
    int written = fwrite(data, 1, (size_t)length, file) == (size_t)length;
    if (fclose(file) != 0) written = 0;
    if (!written) fprintf(stderr, "%s: cannot write %s\n", program, path);
    return written;
}

/* Name.class -> Name.rewritten.class; any other name gets ".rewritten" appended. */
static char* output_path(const char* input) {
    size_t length = strlen(input);
    const char* suffix = ".class";
    size_t suffix_length = strlen(suffix);
    char* path = malloc(length + sizeof ".rewritten");
    if (!path) return NULL;
    if (length > suffix_length && strcmp(input + length - suffix_length, suffix) == 0) {
        memcpy(path, input, length - suffix_length);
        strcpy(path + length - suffix_length, ".rewritten.class");
    } else {
        memcpy(path, input, length);
        strcpy(path + length, ".rewritten");
    }
    return path;
}

/* The library calls this with the class's methods, in class-file order: a
 * method's index here is the method number that the trackers receive. */
static void print_methods(uint32_t class_number, const char* const* names,
                          const char* const* descriptors, uint32_t count) {
    printf("class number %u, %u methods:\n", (unsigned)class_number, (unsigned)count);
    for (uint32_t i = 0; i < count; ++i)
        printf("  %u %s %s\n", (unsigned)i, names[i], descriptors[i]);
}

/* On a fatal error the library aborts the process once this returns. */
static void report_fatal(const char* message, const char* file, int32_t line) {
    fprintf(stderr, "%s: vellox failed: %s (%s:%d)\n", program, message, file, (int)line);
}

int main(int argc, char** argv) {
    unsigned long long class_number = 1;
    const char* call_name = NULL;
    const char* return_name = NULL;
    const char* obj_init_name = NULL;
    const char* newarray_name = NULL;

    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        const char* option = argv[arg];
        const char* value = argv[arg + 1];
        if (strcmp(option, "-n") == 0) {
            char* end = NULL;
            if (value[0] >= '0' && value[0] <= '9') class_number = strtoull(value, &end, 10);
            if (!end || *end || class_number > 0xffffffffULL) {
                fprintf(stderr, "%s: -n needs a class number, not %s\n", program, value);
                return status_failure;
            }
        } else if (strcmp(option, "-call") == 0) {
            call_name = value;
        } else if (strcmp(option, "-return") == 0) {
            return_name = value;
        } else if (strcmp(option, "-objinit") == 0) {
            obj_init_name = value;
        } else if (strcmp(option, "-newarray") == 0) {
            newarray_name = value;
        } else {
            fprintf(stderr, "%s: unknown option %s\n", program, option);
            usage();
            return status_failure;
        }
    }
    if (argc - arg != 2) {
        usage();
        return status_failure;
    }
    const char* tracker_class = argv[arg];
    const char* input = argv[arg + 1];

    /* The tracker class's signature: "L" name ";". */
    char* tracker_signature = malloc(strlen(tracker_class) + 3);
    if (!tracker_signature) return status_failure;
    sprintf(tracker_signature, "L%s;", tracker_class);

    int32_t input_length = 0;
    uint8_t* image = read_file(input, &input_length);
    if (!image) {
        free(tracker_signature);
        return status_failure;
    }

    int status;
    char* class_name = vellox_classname(image, input_length, report_fatal);
    if (!class_name) {
        fprintf(stderr, "%s: %s is not a class file\n", program, input);
        status = status_not_a_class;
    } else {
        printf("%s: class %s, %d bytes\n", input, class_name, (int)input_length);
        uint8_t* new_image = NULL;
        int32_t new_length = 0;
        vellox((uint32_t)class_number, class_name, image, input_length, 0, tracker_class,
               tracker_signature, call_name, "(II)V", return_name, "(II)V", obj_init_name,
               "(Ljava/lang/Object;)V", newarray_name, "(Ljava/lang/Object;)V", &new_image,
               &new_length, report_fatal, print_methods);
        if (!new_image) {
            printf("%s: %s needs no change (an interface, or no tracker call to insert)\n",
                   input, class_name);
            status = status_unchanged;
        } else {
            char* output = output_path(input);
            status = output && write_file(output, new_image, new_length) ? status_rewritten
                                                                          : status_failure;
            if (status == status_rewritten)
                printf("%s: rewritten, %d bytes, written to %s\n", input, (int)new_length, output);
            free(output);
            free(new_image); /* the library's result belongs to the caller */
        }
        free(class_name);
    }
    free(image);
    free(tracker_signature);
    return status;
}
